/*
 * Runs the init program against an emulated controller, each as its own process, and collects what
 * they leave in files. EndToEndTest makes a temporary directory, has a download file built in it
 * and derives from that file the record count and checksum which the controller's report must
 * match. A Station starts the controller and returns the pty path it prints; WriteHive puts a
 * device path into the settings, and the init runs read them from there. The report is read once
 * StopController has waited for the controller to exit.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "emulator/download_image.h"
#include "emulator/report_field.h"
#include "tests/support/hive_file.h"

extern char** environ;

namespace krt_e2e {

// A file that cannot be opened yields an empty string, which lets StartController poll for output
// that may not exist yet.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Needs a non-empty argv whose first entry is a path, since posix_spawn does not search PATH. A
// failed start leaves pid at -1, which WaitFor reports as -1.
Child Spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra variables come before the inherited ones because glibc's getenv returns the first
  // match, so they win over a duplicate.
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete; growing the vector could move the strings
  // they point to.
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// Returns -1 also for a child that never started or that a signal ended. The pid is reset once the
// child is reaped, so that ~Station does not signal a number the system may have reused.
int WaitFor(Child& child, Clock::duration limit) {
  if (child.pid <= 0) return -1;
  const auto give_up = Clock::now() + limit;
  int status = 0;
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > give_up) {
      kill(child.pid, SIGKILL);
      // Reaps the killed child, which would otherwise remain as a zombie.
      waitpid(child.pid, &status, 0);
      child.pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Report::Get(const std::string& key) const { return emulator::ReportField(json, key); }

int Report::Count(const std::string& needle) const {
  int n = 0;
  // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = json.find(needle); at != std::string::npos; at = json.find(needle, at + 1)) ++n;
  return n;
}

Image ImageOf(const std::string& bytes) {
  Image image;
  uint64_t records = 0;
  const uint32_t crc = emulator::WriteRecordChecksum(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &records);
  image.write_records = static_cast<long>(records);
  char hex[9];
  // Padded to eight digits because the report's checksum is compared as text: 0x1a2b becomes
  // "00001a2b".
  std::snprintf(hex, sizeof(hex), "%08x", crc);
  image.checksum = hex;
  return image;
}

std::vector<std::string> RunResult::Boxes() const {
  std::vector<std::string> boxes;
  std::istringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kBoxPrefix)) boxes.push_back(line);
  }
  return boxes;
}

Station::Station(fs::path dir, fs::path download) : dir_(std::move(dir)), download_(std::move(download)) {
  fs::create_directories(dir_);
}

Station::~Station() {
  // Still positive only when the controller was not stopped, for instance because the test failed
  // earlier.
  if (emulator_.pid > 0) {
    kill(emulator_.pid, SIGKILL);
    waitpid(emulator_.pid, nullptr, 0);
  }
}

std::string Station::StartController(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {KRT_EMU_PROGRAM, "--report", (dir_ / "report.json").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  emulator_ = Spawn(argv, dir_ / "emu.out", dir_ / "emu.err");
  EXPECT_GT(emulator_.pid, 0);
  const auto give_up = Clock::now() + kStartLimit;
  while (Clock::now() < give_up) {
    const std::string out = ReadFile(dir_ / "emu.out");
    // Waits for the newline, so that a path caught half written is not returned.
    if (out.find('\n') != std::string::npos) return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the controller showed no pty: " << ReadFile(dir_ / "emu.err");
  return "";
}

// Needs a controller that was started and not yet stopped. SIGTERM, unlike SIGKILL, lets it write
// its report, and the exit status must be 0.
Report Station::StopController() {
  kill(emulator_.pid, SIGTERM);
  EXPECT_EQ(WaitFor(emulator_, kStartLimit), 0) << ReadFile(dir_ / "emu.err");
  return Report{ReadFile(dir_ / "report.json")};
}

void Station::PowerCycleController() { EXPECT_EQ(kill(emulator_.pid, SIGUSR2), 0); }

void Station::WriteHive(uint32_t start_rate, const std::string& device_path, uint32_t port_number,
                        bool flow_control) {
  const krt_test::HiveKeys keys = {
      {krt_test::kSettingsKeyPath,
       {{"Type", 0u}, {"PortNumber", port_number}, {"BaudRate", kFinalRate}, {"StartBaudRate", start_rate},
        {"UseFlowControl", flow_control ? 1u : 0u}, {"StopBits", 0u}, {"Parity", 0u}, {"ByteSize", 8u},
        {"DownloadFileName", download_.string()}}},
      {krt_test::kSerialCommKeyPath, {{device_path, "COM" + std::to_string(port_number)}}},
  };
  // The temporary stream closes at the end of this statement, so the file is complete before a run
  // is started.
  std::ofstream(dir_ / "registry.reg", std::ios::binary) << krt_test::HiveText(keys);
}

Child Station::StartInit(const std::string& name, const RunOptions& options) {
  // With a prefix, the checker becomes the program that is spawned, and the init program one of
  // its arguments.
  std::vector<std::string> argv(options.prefix);
  argv.emplace_back(KRT_INIT_PROGRAM);
  std::vector<std::string> env = {"KRT61XINIT_REGISTRY=" + (dir_ / "registry.reg").string()};
  env.insert(env.end(), options.env.begin(), options.env.end());
  return Spawn(argv, dir_ / (name + ".out"), dir_ / (name + ".err"), env);
}

// The caller passes the start time, so took includes the launch; WaitFor's 20 ms polling limits
// its precision. Standard error is read after the wait, when a program that exited has written all
// of it.
RunResult Station::FinishInit(Child& init, Clock::time_point started, const std::string& name,
                              Clock::duration limit) {
  RunResult result;
  result.status = WaitFor(init, limit);
  result.took = Clock::now() - started;
  result.stderr_text = InitStderr(name);
  return result;
}

RunResult Station::RunInit(const RunOptions& options) {
  const auto started = Clock::now();
  Child init = StartInit("init", options);
  return FinishInit(init, started, "init", options.limit);
}

std::string Station::InitStderr(const std::string& name) const { return ReadFile(dir_ / (name + ".err")); }

void MakeDownloadFile(const fs::path& path, size_t image_bytes) {
  std::vector<std::string> argv = {KRT_MAKE_DOWNLOAD_PROGRAM, path.string()};
  // Without --size the maker picks its own default.
  if (image_bytes != 0) argv.insert(argv.end(), {"--size", std::to_string(image_bytes)});
  const fs::path err = path.string() + ".err";
  Child maker = Spawn(argv, path.string() + ".out", err);
  ASSERT_EQ(WaitFor(maker, kStartLimit), 0) << ReadFile(err);
}

void EndToEndTest::SetUp() {
  char pattern[] = "/tmp/krt61xinit-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  download_ = dir_ / "download.bin";
  // A fatal failure inside the helper returns only from the helper; this wrapper makes SetUp stop
  // as well.
  ASSERT_NO_FATAL_FAILURE(MakeDownloadFile(download_));
  image_ = ImageOf(ReadFile(download_));
  // Rules out an empty image, for which a matching count would prove little.
  ASSERT_GT(image_.write_records, 0);
  station_ = std::make_unique<Station>(dir_, download_);
}

void EndToEndTest::TearDown() {
  // Destroying the station kills a controller that is still running before its directory is
  // deleted.
  station_.reset();
  fs::remove_all(dir_);
}

void EndToEndTest::ExpectLoadedAtFinalRate(const Report& report) const {
  EXPECT_EQ(report.Get("loaded"), "true") << report.json;
  EXPECT_EQ(report.Number("rate"), kFinalRate) << report.json;
  EXPECT_EQ(report.Number("write_records"), image_.write_records) << report.json;
  EXPECT_EQ(report.Get("image_checksum"), image_.checksum) << report.json;
}

}  // namespace krt_e2e
