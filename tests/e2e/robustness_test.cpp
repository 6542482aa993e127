// Hostile files, streams and timing, against the program as a process: each
// run ends within a generous bound of time and memory with the line it owes,
// nothing it reads is replaced, and the port is free again afterwards. (The
// figures themselves are the benchmark's: tools/bench.)
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/btsnoop_reader.h"
#include "tests/support/hive_file.h"

extern char** environ;

namespace krt_e2e {
namespace {

// Far beyond what a healthy run needs, far below what the faults cost
// (a FIFO or a deaf line: for ever; a deep key: 1.8 GB; 100 000 values: 46 s).
constexpr auto kFileRunBound = 20s;
constexpr long kFileRunMemoryKiB = 256 * 1024;
constexpr uint64_t kLargeDownloadBytes = 256 * 1024;

// What the run's standard streams are.
enum class Streams { kFiles, kAllClosed, kErrorToAGonePipe, kErrorToAPipeNobodyReads };

// A pipe that holds little, so that a trace nobody reads fills it early.
constexpr int kSmallPipe = 4096;

struct Finished {
  int wait_status = 0;
  bool killed = false;  // for running past its limit
  Clock::duration took{};
  long max_rss_kib = 0;
  bool ExitedWith(int code) const { return !killed && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }
};

// The read end of the last pipe that takes nothing, held open until the run ends.
int idle_reader = -1;

// KRT61xInit with `env` added, its standard error to `err_path` unless the
// streams say otherwise. Started by fork, not posix_spawn: a child that shares
// the test's memory until its exec would count the test's peak as its own.
pid_t StartInit(const fs::path& err_path, const std::vector<std::string>& env, Streams streams,
                rlim_t address_space = RLIM_INFINITY, const char* option = nullptr) {
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = KRT_INIT_PROGRAM;
  std::string argument = option != nullptr ? option : "";
  char* argv[] = {program.data(), option != nullptr ? argument.data() : nullptr, nullptr};
  int gone[2] = {-1, -1};
  if (streams == Streams::kErrorToAGonePipe || streams == Streams::kErrorToAPipeNobodyReads) {
    EXPECT_EQ(pipe(gone), 0);
    EXPECT_GE(fcntl(gone[1], F_SETPIPE_SZ, kSmallPipe), kSmallPipe);
    // The reader has left before the first line, or stays and takes nothing (`2>&1 | sleep 90`).
    if (streams == Streams::kErrorToAGonePipe) close(gone[0]);
  }
  const pid_t pid = fork();
  if (pid != 0) {
    if (gone[1] >= 0) close(gone[1]);
    if (gone[0] >= 0) idle_reader = gone[0];
    return pid;
  }
  switch (streams) {
    case Streams::kFiles:
      dup2(open("/dev/null", O_RDWR), STDIN_FILENO);
      dup2(STDIN_FILENO, STDOUT_FILENO);
      dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
      break;
    case Streams::kAllClosed:
      for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) close(fd);
      break;
    case Streams::kErrorToAGonePipe:
    case Streams::kErrorToAPipeNobodyReads:
      dup2(gone[1], STDERR_FILENO);
      break;
  }
  for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
  signal(SIGPIPE, SIG_DFL);  // as a shell starts it
  const rlimit limit{address_space, address_space};
  if (address_space != RLIM_INFINITY) setrlimit(RLIMIT_AS, &limit);
  execve(argv[0], argv, envp.data());
  _exit(127);
}

Finished Finish(pid_t pid, Clock::time_point started, Clock::duration limit) {
  Finished f;
  rusage usage{};
  while (wait4(pid, &f.wait_status, WNOHANG, &usage) == 0) {
    if (Clock::now() - started > limit) {
      kill(pid, SIGKILL);
      wait4(pid, &f.wait_status, 0, &usage);
      f.killed = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  f.took = Clock::now() - started;
  f.max_rss_kib = usage.ru_maxrss;
  return f;
}

// A hive whose settings name the download file and a port that does not
// exist, so that a run ends at once after reading its files; `extra` is
// appended as it is.
std::string SettingsHive(const fs::path& download, const fs::path& port, const std::string& extra = "") {
  return krt_test::HiveText(krt_test::HiveKeys{
             {krt_test::kSettingsKeyPath,
              {{"Type", 0u}, {"PortNumber", kPortNumber}, {"DownloadFileName", download.string()}}},
             {krt_test::kSerialCommKeyPath, {{port.string(), "COM" + std::to_string(kPortNumber)}}},
         }) +
         extra;
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Made {
  Made(std::vector<std::string> env_, std::string line_) : env(std::move(env_)), line(std::move(line_)) {}
  std::vector<std::string> env;
  std::string line;  // expected on standard error, whole
  int exit_code = 1;
  std::vector<fs::path> kept;    // besides the hive and the download file: unchanged by the run
  std::vector<fs::path> absent;  // not made by the run
  std::string then;              // a line that follows, when the run goes on
  rlim_t address_space = RLIM_INFINITY;  // the run's RLIMIT_AS
  pid_t holder = -1;             // a process that holds the port, ended after the run
};

struct HostileFile {
  const char* name;
  // Makes the files in `dir`; the hive, when the row makes none, is a plain one at dir/registry.reg.
  std::function<Made(const fs::path& dir)> make;
};

void PrintTo(const HostileFile& h, std::ostream* out) { *out << h.name; }

fs::path Hive(const fs::path& dir) { return dir / "registry.reg"; }
fs::path Download(const fs::path& dir) { return dir / "download.bin"; }
fs::path Port(const fs::path& dir) { return dir / "no-such-port"; }
std::string HiveVariable(const fs::path& path) { return "KRT61XINIT_REGISTRY=" + path.string(); }

Made PlainHive(const fs::path& dir, std::vector<std::string> env, std::string line) {
  WriteText(Hive(dir), SettingsHive(Download(dir), Port(dir)));
  env.push_back(HiveVariable(Hive(dir)));
  return {env, std::move(line)};
}

// A capture planted by another user: the run refuses it with its line and goes on to the port.
Made PlantedCapture(const fs::path& dir, const std::string& why) {
  const fs::path capture = dir / "capture.btsnoop";
  Made made = PlainHive(dir, {"KRT61XINIT_CAPTURE=" + capture.string()},
                        "QUENTRAL: cannot open capture " + capture.string() + ": " + why +
                            "; the run goes on without it");
  made.then = "QUENTRAL: cannot open " + Port(dir).string() + ": No such file or directory";
  return made;
}

// The shape of a hive that cost 620 MB: key lines 511 levels deep, each its own
// from the first level, as many as 4 MiB holds.
std::string DistinctDeepKeys() {
  std::string text;
  constexpr size_t kLines = 4000;
  for (size_t line = 0; line < kLines; ++line) {
    text += "[HKEY_LOCAL_MACHINE\\" + std::to_string(line);
    for (size_t level = 1; level < 511; ++level) text += "\\k";
    text += "]\r\n";
  }
  return text;
}

// An address space too small for that hive, large enough for the program to start.
constexpr rlim_t kSmallAddressSpace = 12 * 1024 * 1024;

// A pty that a child process holds as `hold` leaves it; the controller side stays open in the test.
Made HeldPort(const fs::path& dir, void (*hold)(const char* port), const std::string& why_after_path) {
  int master = -1, slave = -1;
  char name[64] = {};
  EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);
  WriteText(Hive(dir), SettingsHive(Download(dir), name));
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    hold(name);
    [[maybe_unused]] const ssize_t said = write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char r = 0;
  EXPECT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  close(ready[1]);
  Made made({HiveVariable(Hive(dir))}, "QUENTRAL: cannot " + std::string(why_after_path).replace(
                                                                 why_after_path.find("<port>"), 6, name) +
                                           std::to_string(holder) + " (e2e_robustness_)");
  made.holder = holder;
  return made;
}

// A file the run's user owns alone, which a planted link points at.
fs::path Precious(const fs::path& dir) {
  const fs::path precious = dir / "precious";
  WriteText(precious, "root's own");
  EXPECT_EQ(chmod(precious.c_str(), 0600), 0);
  return precious;
}

std::string Refused(const fs::path& hive, const std::string& what) {
  return "registry file " + hive.string() + what + "; the file is not used";
}

std::string DeepKey(size_t depth) {
  std::string key = "[HKEY_LOCAL_MACHINE";
  for (size_t i = 0; i < depth; ++i) key += "\\k";
  return key + "]\r\n";
}

std::string ManyValues(size_t count) {
  std::string text = "[HKEY_LOCAL_MACHINE\\Software\\Many]\r\n";
  for (size_t i = 0; i < count; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:00000001\r\n";
  return text;
}

const HostileFile kHostileFiles[] = {
    {"hive_is_a_fifo_without_a_writer",
     [](const fs::path& dir) {
       const fs::path fifo = dir / "fifo.reg";
       EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
       return Made{{HiveVariable(fifo)}, Refused(fifo, ": a FIFO, not a regular file")};
     }},
    {"hive_is_an_endless_device",
     [](const fs::path&) {
       return Made{{HiveVariable("/dev/zero")}, Refused("/dev/zero", ": a character device, not a regular file")};
     }},
    {"hive_is_a_directory",
     [](const fs::path& dir) { return Made{{HiveVariable(dir)}, Refused(dir, ": a directory, not a regular file")}; }},
    {"hive_of_141_MB",
     [](const fs::path& dir) {
       WriteText(Hive(dir), SettingsHive(Download(dir), Port(dir)));
       fs::resize_file(Hive(dir), 141u * 1000 * 1000);
       return Made{{HiveVariable(Hive(dir))},
                   Refused(Hive(dir), ": is 141000000 bytes, more than the 4194304 bytes a registry file may have")};
     }},
    {"key_30000_levels_deep",
     [](const fs::path& dir) {
       WriteText(Hive(dir), "Windows Registry Editor Version 5.00\r\n" + DeepKey(30000));
       return Made{{HiveVariable(Hive(dir))}, Refused(Hive(dir), ", line 2: key nested deeper than 512 levels")};
     }},
    {"key_100000_levels_deep",
     [](const fs::path& dir) {
       WriteText(Hive(dir), "Windows Registry Editor Version 5.00\r\n" + DeepKey(100000));
       return Made{{HiveVariable(Hive(dir))}, Refused(Hive(dir), ", line 2: key nested deeper than 512 levels")};
     }},
    {"100000_values_in_one_key",
     [](const fs::path& dir) {
       WriteText(Hive(dir), SettingsHive(Download(dir), Port(dir), ManyValues(100000)));
       return Made{{HiveVariable(Hive(dir))}, "QUENTRAL: cannot open " + Port(dir).string() +
                                                  ": No such file or directory"};
     }},
    {"a_3_MB_line",
     [](const fs::path& dir) {
       WriteText(Hive(dir), SettingsHive(Download(dir), Port(dir),
                                         "[HKEY_LOCAL_MACHINE\\Software\\Long]\r\n\"Text\"=\"" +
                                             std::string(3 * 1000 * 1000, 'x') + "\"\r\n"));
       return Made{{HiveVariable(Hive(dir))}, "QUENTRAL: cannot open " + Port(dir).string() +
                                                  ": No such file or directory"};
     }},
    {"control_bytes_in_a_hive_line",
     [](const fs::path& dir) {
       WriteText(Hive(dir), SettingsHive(Download(dir), Port(dir), std::string("\"N\"=hex:0\x1b]2;owned\a\0,01\r\n", 20)));
       return Made{{HiveVariable(Hive(dir))}, Refused(Hive(dir), ", line 10: bad hex byte \"0\\x1b]2;owned\\x07\\x00\"")};
     }},
    {"capture_is_a_fifo",
     [](const fs::path& dir) {
       const fs::path fifo = dir / "capture.fifo";
       EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
       return PlainHive(dir, {"KRT61XINIT_CAPTURE=" + fifo.string()},
                        "QUENTRAL: cannot open capture " + fifo.string() +
                            ": a FIFO, not a regular file; the run goes on without it");
     }},
    {"capture_is_the_hive",
     [](const fs::path& dir) {
       return PlainHive(dir, {"KRT61XINIT_CAPTURE=" + Hive(dir).string()},
                        "QUENTRAL: cannot open capture " + Hive(dir).string() +
                            ": it is the registry file, which the run reads; the run goes on without it");
     }},
    {"capture_is_a_hive_that_was_refused",
     [](const fs::path& dir) {
       WriteText(Hive(dir), SettingsHive(Download(dir), Port(dir), "\"Bad\"=hex:zz\r\n"));
       return Made{{HiveVariable(Hive(dir)), "KRT61XINIT_CAPTURE=" + Hive(dir).string()},
                   "QUENTRAL: cannot open capture " + Hive(dir).string() +
                       ": it is the registry file, which the run reads; the run goes on without it"};
     }},
    // The file the trace goes to: the capture would interleave with its lines.
    {"capture_is_standard_error",
     [](const fs::path& dir) {
       const fs::path trace = dir / "init.err";
       return PlainHive(dir, {"KRT61XINIT_CAPTURE=" + trace.string()},
                        "QUENTRAL: cannot open capture " + trace.string() +
                            ": it is standard error, the trace's own stream; the run goes on without it");
     }},
    {"capture_is_the_download_file_by_another_name",
     [](const fs::path& dir) {
       WriteText(Download(dir), "records");
       fs::create_hard_link(Download(dir), dir / "capture.btsnoop");
       return PlainHive(dir, {"KRT61XINIT_CAPTURE=" + (dir / "capture.btsnoop").string()},
                        "QUENTRAL: cannot open capture " + (dir / "capture.btsnoop").string() +
                            ": it is the download file, which the run reads; the run goes on without it");
     }},
    {"capture_is_a_planted_link_to_a_file_of_the_runs_user",
     [](const fs::path& dir) {
       fs::create_symlink(Precious(dir), dir / "capture.btsnoop");
       Made made = PlantedCapture(dir, "a symbolic link, not a regular file");
       made.kept = {dir / "precious"};
       return made;
     }},
    {"capture_is_a_planted_dangling_link",
     [](const fs::path& dir) {
       fs::create_symlink(dir / "made-by-the-run", dir / "capture.btsnoop");
       Made made = PlantedCapture(dir, "a symbolic link, not a regular file");
       made.absent = {dir / "made-by-the-run"};
       return made;
     }},
    {"capture_is_a_file_of_another_user",
     [](const fs::path& dir) {
       WriteText(dir / "capture.btsnoop", "theirs");
       if (chown((dir / "capture.btsnoop").c_str(), 65534, 65534) != 0) {
         ADD_FAILURE() << "cannot give the capture to another user: the end-to-end tests run as root";
       }
       Made made = PlantedCapture(dir, "it belongs to user nobody (uid 65534), not to this run's user");
       made.kept = {dir / "capture.btsnoop"};
       return made;
     }},
    {"keys_511_levels_deep_each_its_own_in_4_MiB",
     [](const fs::path& dir) {
       WriteText(Hive(dir), SettingsHive(Download(dir), Port(dir), DistinctDeepKeys()));
       return Made{{HiveVariable(Hive(dir))}, "QUENTRAL: cannot open " + Port(dir).string() +
                                                  ": No such file or directory"};
     }},
#ifndef KRT_SANITIZED  // the sanitizers' runtime needs far more address space than the program
    {"memory_runs_out_while_reading_the_hive",
     [](const fs::path& dir) {
       WriteText(Hive(dir), SettingsHive(Download(dir), Port(dir), DistinctDeepKeys()));
       Made made({HiveVariable(Hive(dir))}, "KRT61xInit: out of memory (an allocation failed): the run ends");
       made.address_space = kSmallAddressSpace;
       return made;
     }},
#endif
    {"port_held_for_exclusive_use_by_another_process",
     [](const fs::path& dir) {
       return HeldPort(
           dir, [](const char* port) { ioctl(open(port, O_RDWR | O_NOCTTY), TIOCEXCL); },
           geteuid() == 0 ? "claim <port>: the port is in use by another program, which holds it for exclusive use "
                            "(TIOCEXCL): pid "
                          : "open <port>: the port is in use by another program, which holds it for exclusive use: pid ");
     }},
    {"port_open_in_another_process",
     [](const fs::path& dir) {
       return HeldPort(
           dir, [](const char* port) { open(port, O_RDWR | O_NOCTTY); },
           "claim <port>: the port is open in another program: pid ");
     }},
    {"port_is_the_controlling_terminal_dev_tty",
     [](const fs::path& dir) {
       WriteText(Hive(dir), SettingsHive(Download(dir), "/dev/tty"));
       return Made{{HiveVariable(Hive(dir))},
                   "QUENTRAL: cannot claim /dev/tty: it is /dev/tty, the controlling terminal of whoever opens it"};
     }},
    {"port_path_through_a_directory_another_user_owns",
     [](const fs::path& dir) {
       const fs::path theirs = dir / "theirs";
       fs::create_directory(theirs);
       if (chown(theirs.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "the end-to-end tests run as root";
       fs::create_symlink("/dev/null", theirs / "ttyKRT");
       WriteText(Hive(dir), SettingsHive(Download(dir), theirs / "ttyKRT"));
       return Made{{HiveVariable(Hive(dir))},
                   "QUENTRAL: cannot open " + (theirs / "ttyKRT").string() +
                       ": as root, a port is opened only by a path that root alone can change, and " +
                       theirs.string() + " is a directory in which user nobody (uid 65534), who owns it, can replace "
                                         "ttyKRT"};
     }},
};

// What a file holds, read in small pieces: the test's own memory, which the
// child's peak counts from the spawn, stays small.
uint64_t Fingerprint(const fs::path& path) {
  constexpr uint64_t kFnvOffset = 14695981039346656037ull;
  constexpr uint64_t kFnvPrime = 1099511628211ull;
  uint64_t hash = kFnvOffset;
  std::ifstream in(path, std::ios::binary);
  char chunk[65536];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) hash = (hash ^ static_cast<unsigned char>(chunk[i])) * kFnvPrime;
  }
  return hash;
}

class HostileFileTest : public testing::TestWithParam<HostileFile> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-hostile-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(HostileFileTest, EndsInBoundedTimeAndMemoryWithItsLine) {
  const Made made = GetParam().make(dir_);
  auto snapshot = [&] {
    std::vector<fs::path> inputs = made.kept;
    inputs.insert(inputs.end(), {Hive(dir_), Download(dir_)});
    std::vector<uint64_t> kept;
    for (const fs::path& input : inputs) kept.push_back(Fingerprint(input));
    return kept;
  };
  const std::vector<uint64_t> before = snapshot();
  const auto started = Clock::now();
  const pid_t pid = StartInit(dir_ / "init.err", made.env, Streams::kFiles, made.address_space);
  ASSERT_GT(pid, 0);
  const Finished run = Finish(pid, started, kFileRunBound);
  if (made.holder > 0) {
    kill(made.holder, SIGKILL);
    waitpid(made.holder, nullptr, 0);
  }
  const std::string said = ReadFile(dir_ / "init.err");

  EXPECT_FALSE(run.killed) << "still running after " << kFileRunBound.count() << " s:\n" << said;
  EXPECT_TRUE(run.ExitedWith(made.exit_code)) << said;
  EXPECT_LT(run.max_rss_kib, kFileRunMemoryKiB);
  EXPECT_NE(said.find(made.line + "\n"), std::string::npos) << said;
  if (!made.then.empty()) {
    EXPECT_GT(said.find(made.then + "\n"), said.find(made.line + "\n")) << said;
  }
  EXPECT_EQ(snapshot(), before) << "a file the run reads was changed";
  for (const fs::path& path : made.absent) EXPECT_FALSE(fs::exists(path)) << path << " was made";
  // The row's figures, for the table in the README.
  std::printf("[ figures  ] %s: %lld ms, peak %ld KiB\n", GetParam().name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(run.took).count()),
              run.max_rss_kib);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileTest, testing::ValuesIn(kHostileFiles),
                         [](const auto& row) { return std::string(row.param.name); });

// --- Standard streams --------------------------------------------------------

struct StreamCase {
  const char* name;
  Streams streams;
  uint64_t image_bytes = 0;  // the download's, when not the default
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StandardStreamsTest : public EndToEndTest, public testing::WithParamInterface<StreamCase> {};

// Neither the port nor the capture may become the trace's descriptor, and a
// trace nobody reads does not end the bring-up.
TEST_P(StandardStreamsTest, TheBringUpIsWholeAndTheCaptureClean) {
  if (GetParam().image_bytes != 0) {
    ASSERT_NO_FATAL_FAILURE(MakeDownloadFile(download_, GetParam().image_bytes));
    image_ = ImageOf(ReadFile(download_));
  }
  station_->WriteHive(kFinalRate, station_->StartController({"--start-rate", std::to_string(kFinalRate)}));
  const fs::path capture = dir_ / "run.btsnoop";
  const std::vector<std::string> env = {"KRT61XINIT_REGISTRY=" + (dir_ / "registry.reg").string(),
                                        "KRT61XINIT_CAPTURE=" + capture.string()};
  const auto started = Clock::now();
  const pid_t pid = StartInit(dir_ / "init.err", env, GetParam().streams);
  ASSERT_GT(pid, 0);
  const Finished run = Finish(pid, started, kRunLimit);
  if (idle_reader >= 0) close(idle_reader);
  idle_reader = -1;
  EXPECT_TRUE(run.ExitedWith(0)) << "wait status " << run.wait_status;

  const Report report = station_->StopController();
  ExpectLoadedAtFinalRate(report);
  const krt_test::BtsnoopCapture recorded = krt_test::ReadBtsnoopFile(capture);
  EXPECT_EQ(recorded.error, "");
  EXPECT_EQ(recorded.trailing_bytes, 0u);
  EXPECT_GT(recorded.records.size(), static_cast<size_t>(image_.write_records));
}

INSTANTIATE_TEST_SUITE_P(Streams, StandardStreamsTest,
                         testing::Values(StreamCase{"all_three_closed", Streams::kAllClosed},
                                         StreamCase{"standard_error_to_a_pipe_whose_reader_left",
                                                    Streams::kErrorToAGonePipe},
                                         // The trace outgrows the pipe: the run waits 100 ms in all, then drops lines.
                                         StreamCase{"standard_error_to_a_pipe_nobody_reads",
                                                    Streams::kErrorToAPipeNobodyReads, kLargeDownloadBytes}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- Signals ------------------------------------------------------------------

struct SignalCase {
  const char* name;
  int signal_number;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class TerminatingSignalTest : public EndToEndTest, public testing::WithParamInterface<SignalCase> {};

// Killed while it holds the port, the run still dies of the signal (the shell
// shows 128+n), and leaves the port neither exclusive nor locked.
TEST_P(TerminatingSignalTest, EndsTheRunAndFreesThePort) {
  const std::string pty = station_->StartController({"--start-rate", std::to_string(kFinalRate)});
  station_->WriteHive(kFinalRate, pty);
  const auto started = Clock::now();
  Child init = station_->StartInit();
  ASSERT_GT(init.pid, 0);
  while (station_->InitStderr().find("read back HCI_RESET command complete event") == std::string::npos &&
         Clock::now() - started < kStartLimit) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(station_->InitStderr().find("read back HCI_RESET command complete event"), std::string::npos)
      << station_->InitStderr();
  kill(init.pid, GetParam().signal_number);
  const Finished run = Finish(init.pid, started, kStartLimit);
  init.pid = -1;
  ASSERT_FALSE(run.killed);
  EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == GetParam().signal_number)
      << "wait status " << run.wait_status;

  const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << "the port stayed exclusive: " << std::strerror(errno);
  int exclusive = 1;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the exclusive-use flag outlived the run";
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  close(fd);
  station_->StopController();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminatingSignalTest,
                         testing::Values(SignalCase{"sigterm", SIGTERM}, SignalCase{"sigint", SIGINT},
                                         SignalCase{"sighup", SIGHUP}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- The download file swapped for a FIFO ------------------------------------------

// Another user swaps the download file for a FIFO and back, as fast as it can,
// while the check takes its size and opens it: no open ever waits for a
// writer, so every run ends (each sees the file, or the FIFO, and says so).
TEST_F(HostileFileTest, ADownloadFileSwappedForAFifoNeverHoldsARunUp) {
  constexpr int kRuns = 20;
  WriteText(Download(dir_), std::string("\x4e\xfc\x04\x00\x00\x00\x00", 7));
  const fs::path fifo = dir_ / "swap.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteText(Hive(dir_), SettingsHive(Download(dir_), Port(dir_)));
  const pid_t swapper = fork();
  if (swapper == 0) {
    for (;;) renameat2(AT_FDCWD, fifo.c_str(), AT_FDCWD, Download(dir_).c_str(), RENAME_EXCHANGE);
  }
  Clock::duration longest{};
  long peak_kib = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto started = Clock::now();
    const pid_t pid = StartInit(dir_ / "init.err", {HiveVariable(Hive(dir_))}, Streams::kFiles, RLIM_INFINITY, "--check");
    ASSERT_GT(pid, 0);
    const Finished run = Finish(pid, started, kFileRunBound);
    EXPECT_FALSE(run.killed) << "run " << i << " still running after " << kFileRunBound.count() << " s";
    EXPECT_TRUE(run.ExitedWith(1)) << "run " << i << ": wait status " << run.wait_status;  // the port is missing
    longest = std::max(longest, run.took);
    peak_kib = std::max(peak_kib, run.max_rss_kib);
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  std::printf("[ figures  ] download_file_swapped_for_a_fifo: %d runs, the longest %lld ms, peak %ld KiB\n", kRuns,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()), peak_kib);
}

// --- A stalled line -------------------------------------------------------------

// The controller stops reading after the first record of a big download: the
// first record that cannot be written ends the download, so the run ends in
// about one write deadline, not one per record.
TEST_F(EndToEndTest, AControllerThatStopsReadingEndsABigDownloadInBoundedTime) {
  Child maker = Spawn({KRT_MAKE_DOWNLOAD_PROGRAM, download_.string(), "--size", std::to_string(kLargeDownloadBytes)},
                      dir_ / "make.out", dir_ / "make.err");
  ASSERT_EQ(WaitFor(maker, kStartLimit), 0) << ReadFile(dir_ / "make.err");
  // The reset and the minidriver command are heard, then one record.
  const std::string pty =
      station_->StartController({"--start-rate", std::to_string(kFinalRate), "--fault", "deaf-after=300"});
  station_->WriteHive(kFinalRate, pty);
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_LT(run.took, 30s) << run.stderr_text;
  // The driver says what the line did and how long it waited; the download says which record it ends at.
  EXPECT_NE(run.stderr_text.find("QUENTRAL: write to " + pty + " did not complete in "), std::string::npos)
      << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("KRT61xInit.exe ==The driver refused download record #"), std::string::npos)
      << run.stderr_text;
  EXPECT_EQ(run.Boxes(), std::vector<std::string>{kConfigurationFailed}) << run.stderr_text;
  const Report report = station_->StopController();
  EXPECT_EQ(report.Get("loaded"), "false") << report.json;
}

// --- The download's truth -------------------------------------------------------

struct UnusableDownload {
  const char* name;
  // Makes what the hive names in `dir`; returns the name and the line the run owes.
  std::function<std::pair<std::string, std::string>(const fs::path& dir)> make;
};

void PrintTo(const UnusableDownload& u, std::ostream* out) { *out << u.name; }

std::string CannotBeUsed(const std::string& name, const std::string& why) {
  return "KRT61xInit.exe ==The download file " + name + " cannot be used (" + why + "): the download fails";
}

const UnusableDownload kUnusableDownloads[] = {
    {"a_windows_path",
     [](const fs::path&) {
       return std::pair{std::string("C:\\krt\\init.bts"), CannotBeUsed("C:\\krt\\init.bts", std::strerror(ENOENT))};
     }},
    {"a_fifo_swapped_in",
     [](const fs::path& dir) {
       const std::string name = (dir / "swapped.bin").string();
       EXPECT_EQ(mkfifo(name.c_str(), 0600), 0);
       return std::pair{name, CannotBeUsed(name, "a FIFO, not a regular file")};
     }},
    {"a_name_of_255_characters",
     [](const fs::path& dir) {
       std::string name = (dir / "").string();
       name.resize(255, 'n');
       return std::pair{name, std::string("KRT61xInit.exe ==The download file's name (DownloadFileName) is longer than "
                                          "254 characters: the download fails")};
     }},
};

class UnusableDownloadTest : public EndToEndTest, public testing::WithParamInterface<UnusableDownload> {};

// A named file that cannot be used fails the run after its line: the
// controller is never moved to its final rate without its image.
TEST_P(UnusableDownloadTest, FailsTheRunAfterItsLine) {
  const auto [name, line] = GetParam().make(dir_);
  station_ = std::make_unique<Station>(dir_, name);
  station_->WriteHive(kPlainRate, station_->StartController({"--start-rate", std::to_string(kPlainRate)}));
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_TRUE(run.Says(line)) << run.stderr_text;
  EXPECT_EQ(run.Boxes(), std::vector<std::string>{kConfigurationFailed}) << run.stderr_text;
  EXPECT_FALSE(run.Traces("Sent HCI_VS_UPDATE_UART_BAUD_RATE")) << run.stderr_text;
  const Report report = station_->StopController();
  EXPECT_EQ(report.Get("loaded"), "false") << report.json;
  EXPECT_EQ(report.Number("rate"), kPlainRate) << report.json;
}

INSTANTIATE_TEST_SUITE_P(Files, UnusableDownloadTest, testing::ValuesIn(kUnusableDownloads),
                         [](const auto& row) { return std::string(row.param.name); });

// A controller that answers every record with an error status (it lost
// download mode, or takes nothing) fails the run at the first answer, stays at
// its start rate, and the next run does not find it "loaded".
TEST_F(EndToEndTest, AControllerThatRefusesEveryRecordIsNeverConfigured) {
  const std::string pty = station_->StartController(
      {"--start-rate", std::to_string(kPlainRate), "--fault", "wrong-status=fc4c"});
  station_->WriteHive(kPlainRate, pty);
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_TRUE(run.Traces("The controller refused download record #0 (opcode fc4c), status 1f (Unspecified Error): "
                         "the download stops"))
      << run.stderr_text;
  EXPECT_EQ(run.Boxes(), std::vector<std::string>{kConfigurationFailed}) << run.stderr_text;
  const Report report = station_->StopController();
  EXPECT_EQ(report.Get("loaded"), "false") << report.json;
  EXPECT_EQ(report.Number("rate"), kPlainRate) << report.json;
}

}  // namespace
}  // namespace krt_e2e
