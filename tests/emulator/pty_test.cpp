// KRT61xEmu driven through its pseudo-terminal by a plain termios client, in
// real time. Kept few and short.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/pty_line.h"
#include "emulator/report_field.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Here the packet type byte is part of the data: 0x01 marks a command and 0x04 an event.
const Bytes kResetH4 = {0x01, 0x03, 0x0C, 0x00};
const Bytes kResetAnswer = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
constexpr int kAnswerWaitMs = 2000;
// An expected silence always costs this whole time, so it is kept much shorter than the wait for
// an answer, which ends as soon as the answer is complete.
constexpr int kSilenceWaitMs = 300;

// The program under test, with its standard output on a pipe.
class Emulator {
 public:
  // Forks and runs the program with its output redirected to the pipe. The arguments are taken by
  // value because execv needs writable strings that live until the call.
  explicit Emulator(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(KRT61XEMU_PATH)};
      for (std::string& a : args) argv.push_back(a.data());
      // execv finds the end of the list by this null pointer.
      argv.push_back(nullptr);
      ::execv(KRT61XEMU_PATH, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end, so reading reaches end of file once the
    // program exits.
    stdout_ = out[0];
  }
  // Kills a program that the test did not wait for, so that a failed assertion leaves no process
  // behind. The check on pid_ matters, since kill with -1 signals every process the caller may
  // signal.
  ~Emulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // Reads one byte at a time so as not to consume anything after the newline. The time limit
  // applies to each byte, and a timeout or end of file returns what has arrived so far.
  std::string FirstLine() {
    std::string line;
    char c = 0;
    pollfd p{stdout_, POLLIN, 0};
    while (::poll(&p, 1, kAnswerWaitMs) == 1 && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Call only before Wait, which resets pid_ to -1.
  void Signal(int signo) { ::kill(pid_, signo); }
  // Blocks until the program ends. Returns its exit code, or -1 if a signal killed it, which tells
  // a handled SIGTERM from a fatal one.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// Opens the slave like a serial port, raw, at a standard rate.
int OpenPort(const std::string& path, speed_t speed) {
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return fd;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  // Raw mode is needed because the answers are binary: a terminal in its usual mode would take
  // their 0x04 and 0x03 bytes as end-of-file and interrupt characters. CLOCAL ignores the modem
  // lines and CREAD enables receiving.
  t.c_cflag |= CLOCAL | CREAD;
  ::cfsetspeed(&t, speed);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Changes only the speed, keeping the raw mode set by OpenPort. A pty does not carry bytes any
// slower for it; the emulator compares the rate with its own.
void SetSpeed(int fd, speed_t speed) {
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfsetspeed(&t, speed);
  ::tcsetattr(fd, TCSANOW, &t);
}

// Writes a packet and collects input until the expected count or the deadline. The result can be
// shorter after a timeout or longer, as a read takes whatever is there. To check for silence,
// callers expect one byte and want an empty result.
Bytes Exchange(int fd, const Bytes& out, size_t expected, int wait_ms) {
  EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  Bytes in;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (in.size() < expected) {
    // Recomputed each round, so bytes that trickle in cannot extend the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    uint8_t buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    in.insert(in.end(), buffer, buffer + n);
  }
  return in;
}

// Polls for up to 100 x 20 ms, about two seconds, since the program writes the file in its own
// time. The empty string returned after that fails the callers' checks.
std::string ReadWhenPresent(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    if (std::filesystem::exists(path)) {
      std::stringstream s;
      s << std::ifstream(path).rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

class PtyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run in parallel out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("krt_pty_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Runs after the test body, whose local Emulator has by then been destroyed, so the program is
  // gone before its directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PtyProgram, PlaysTheControllerAcrossHostSessions) {
  const std::string link = (dir_ / "ttyKRT").string();
  const std::string report = (dir_ / "report.json").string();
  Emulator emu({"--link", link, "--report", report});
  const std::string slave = emu.FirstLine();
  ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);

  int fd = OpenPort(link, B115200);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, kResetH4, kResetAnswer.size(), kAnswerWaitMs), kResetAnswer);

  SetSpeed(fd, B57600);
  // The reset at the wrong rate goes unanswered and is missing from the command list, but its
  // bytes still count in the report.
  EXPECT_TRUE(Exchange(fd, kResetH4, 1, kSilenceWaitMs).empty());

  SetSpeed(fd, B115200);
  EXPECT_EQ(Exchange(fd, {0x01, 0x2E, 0xFC, 0x00}, 7, kAnswerWaitMs),
            (Bytes{0x04, 0x0E, 0x04, 0x01, 0x2E, 0xFC, 0x00}));
  EXPECT_EQ(Exchange(fd, {0x01, 0x4C, 0xFC, 0x05, 0x00, 0x00, 0x08, 0x00, 0x5A}, 7, kAnswerWaitMs),
            (Bytes{0x04, 0x0E, 0x04, 0x01, 0x4C, 0xFC, 0x00}));
  ::close(fd);

  // A new session finds the controller still in download mode.
  fd = OpenPort(slave, B115200);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, {0x01, 0x4E, 0xFC, 0x04, 0x00, 0x00, 0x08, 0x00}, 7, kAnswerWaitMs),
            (Bytes{0x04, 0x0E, 0x04, 0x01, 0x4E, 0xFC, 0x00}));
  ::close(fd);

  // SIGUSR1 asks for a report without ending the program, which is still there to take the SIGTERM
  // below.
  emu.Signal(SIGUSR1);
  const std::string json = ReadWhenPresent(report);
  EXPECT_NE(json.find("\"rate\": 115200"), std::string::npos) << json;
  EXPECT_NE(json.find("\"loaded\": true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"download_mode\": false"), std::string::npos) << json;
  // The five bytes are the four of the address and one of data.
  EXPECT_NE(json.find("\"write_records\": 1, \"write_bytes\": 5"), std::string::npos) << json;
  EXPECT_NE(json.find("\"launch_address\": 524288"), std::string::npos) << json;
  EXPECT_NE(json.find("\"commands\": [\"0c03\", \"fc2e\", \"fc4c\", \"fc4e\"]"), std::string::npos) << json;
  // Two resets of 4 bytes, one of them at the wrong rate, then 4 for 0xFC2E, 9 for the write and 8
  // for the launch: 29.
  EXPECT_NE(json.find("\"bytes_received\": 29"), std::string::npos) << json;

  emu.Signal(SIGTERM);
  EXPECT_EQ(emu.Wait(), 0);
  // An orderly exit also removes the symbolic link.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST_F(PtyProgram, HearsAHostAtAnArbitraryRate) {
  Emulator emu({"--start-rate", "106338"});
  const std::string slave = emu.FirstLine();
  const int fd = OpenPort(slave, B115200);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Exchange(fd, kResetH4, 1, kSilenceWaitMs).empty());
  // No standard speed constant exists for 106338, so the rate cannot be set through cfsetspeed as
  // OpenPort does.
  ASSERT_TRUE(emulator::WriteTerminalLine(fd, {{106338, {}}, false}));
  EXPECT_EQ(Exchange(fd, kResetH4, kResetAnswer.size(), kAnswerWaitMs), kResetAnswer);
  ::close(fd);
}

// A host that sends command after command without reading. With --tx-blocks
// the answers wait in the controller, which takes no command meanwhile, so
// the host's writes stall and, once it reads, every command it sent has its
// answer. Without, the answers that the pty cannot hold are lost.
struct UnreadHostCase {
  const char* name;
  std::vector<std::string> options;
  bool answers_wait;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the structure.
void PrintTo(const UnreadHostCase& c, std::ostream* out) { *out << c.name; }

class UnreadHostTest : public PtyProgram, public ::testing::WithParamInterface<UnreadHostCase> {};

TEST_P(UnreadHostTest, AnswersWaitOrAreLost) {
  constexpr size_t kResets = 20000;  // far more answers than a pty holds
  constexpr auto kStalled = 500ms;   // a write held this long: the controller has stopped taking
  const std::string report = (dir_ / "report.json").string();
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {"--report", report});
  Emulator emu(options);
  const int fd = OpenPort(emu.FirstLine(), B115200);
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Bytes commands;
  for (size_t i = 0; i < kResets; ++i) commands.insert(commands.end(), kResetH4.begin(), kResetH4.end());
  size_t sent = 0;
  bool stalled = false;
  // Each non-blocking write takes as much as fits. When nothing fits, the loop waits for room, and
  // a wait that runs out counts as a stall. Without blocking, the emulator keeps taking commands,
  // so the loop ends with everything sent.
  while (sent < commands.size() && !stalled) {
    const ssize_t n = ::write(fd, commands.data() + sent, commands.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    stalled = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStalled).count())) == 0;
  }
  EXPECT_EQ(stalled, GetParam().answers_wait) << "sent " << sent;
  ASSERT_EQ(sent % kResetH4.size(), 0u);  // a pty takes a write whole or not at all up to its room
  const size_t resets_sent = sent / kResetH4.size();

  Bytes answers;
  // Reading makes room in the pty, which lets a blocked controller go on with the commands still
  // queued. The loop therefore runs until the line has been quiet for kSilenceWaitMs, not until a
  // fixed count.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kSilenceWaitMs) != 1) break;
    uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    answers.insert(answers.end(), buffer, buffer + n);
  }
  ::close(fd);
  if (GetParam().answers_wait) {
    ASSERT_EQ(answers.size(), resets_sent * kResetAnswer.size());
    // Compares answer by answer, because a matching total would not show bytes lost in one place
    // and added in another.
    for (size_t at = 0; at < answers.size(); at += kResetAnswer.size()) {
      ASSERT_EQ(Bytes(answers.begin() + at, answers.begin() + at + kResetAnswer.size()), kResetAnswer) << at;
    }
  } else {
    EXPECT_LT(answers.size(), resets_sent * kResetAnswer.size());  // cut short, even inside an answer
  }
  emu.Signal(SIGTERM);
  EXPECT_EQ(emu.Wait(), 0);
  // No SIGUSR1 was sent: the program also writes its report when it ends on SIGTERM.
  const std::string json = ReadWhenPresent(report);
  // Holds in both modes: answers may be lost, but command bytes are not.
  EXPECT_EQ(emulator::ReportField(json, "bytes_received"), std::to_string(sent)) << json;
}

INSTANTIATE_TEST_SUITE_P(Modes, UnreadHostTest,
                         ::testing::Values(UnreadHostCase{"tx_blocks", {"--tx-blocks"}, true},
                                           UnreadHostCase{"answers_dropped", {}, false}),
                         [](const ::testing::TestParamInfo<UnreadHostCase>& c) { return std::string(c.param.name); });

}  // namespace
