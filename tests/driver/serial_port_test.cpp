// The serial port alone against a pty: no HCI, only bytes and termios.
#include "driver/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "termios2_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Upper bound for each wait on the pty, so that a byte which doesn't arrive fails the test instead
// of hanging it.
constexpr auto kPatience = milliseconds(2000);

// Fields other than these two keep the defaults of LineSettings.
driver::LineSettings Line(uint32_t rate, bool rts_cts = false) {
  driver::LineSettings settings;
  settings.rate = rate;
  settings.rts_cts = rts_cts;
  return settings;
}

class SerialPortTest : public testing::Test {
 protected:
  // Opens the pty pair and keeps a slave descriptor of its own. Through it a test can inspect the
  // terminal independently of port_, and closing port_ is not the slave's last close.
  void SetUp() override {
    char name[64] = {};
    ASSERT_EQ(openpty(&master_, &slave_keep_, name, nullptr, nullptr), 0);
    path_ = name;
    // As a serial port's driver sets it at boot (a pty does not).
    termios line{};
    ASSERT_EQ(tcgetattr(slave_keep_, &line), 0);
    // Two tests depend on this flag: one expects an open and close to clear it, the other takes it
    // still being set as proof that the port was left alone.
    line.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(slave_keep_, TCSANOW, &line), 0);
  }
  void TearDown() override {
    // The port goes first, while both ends of the pty are still open.
    port_.reset();
    if (master_ >= 0) close(master_);
    close(slave_keep_);
  }

  // The result goes into port_ because ASSERT_ macros need a function that returns void.
  void OpenOrFail(const driver::LineSettings& settings = Line(115200)) {
    DWORD error = ERROR_SUCCESS;
    port_ = driver::SerialPort::Open(path_, settings, &error, claims_);
    ASSERT_NE(port_, nullptr) << error;
  }

  // Waits until the slave side holds `count` bytes from the master.
  void WaitForInput(int count) {
    const auto give_up = steady_clock::now() + kPatience;
    int held = 0;
    // FIONREAD counts the queued bytes without taking them, so port_ can still read them
    // afterwards. The wait is needed because a write to the master can return before the kernel
    // has delivered the bytes to the slave.
    while (ioctl(slave_keep_, FIONREAD, &held) == 0 && held < count && steady_clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_GE(held, count);
  }

  // Collects chunks until ReadNow succeeds with a count of 0, which here means that nothing is
  // waiting, not that the line has ended.
  Bytes ReadAll() {
    Bytes got;
    uint8_t chunk[256];
    for (;;) {
      size_t n = 0;
      EXPECT_EQ(port_->ReadNow(chunk, &n), ERROR_SUCCESS);
      if (n == 0) return got;
      got.insert(got.end(), chunk, chunk + n);
    }
  }

  int master_ = -1;
  int slave_keep_ = -1;
  std::string path_;
  // Declared before port_, so it is destroyed after the port that was opened with it.
  driver::PortClaims claims_;
  std::unique_ptr<driver::SerialPort> port_;
};

TEST_F(SerialPortTest, ReadNowTakesWhatIsThereAndSaysWhenTheLineHasGone) {
  OpenOrFail();
  EXPECT_TRUE(ReadAll().empty());
  const Bytes bytes = {0x04, 0x0E, 0x0A, 0x0D, 0x11, 0x13, 0x7F};  // what a cooked tty would act upon
  ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  WaitForInput(int(bytes.size()));
  // Equality shows that the line passes bytes raw: none is translated, swallowed or held back
  // until a newline.
  EXPECT_EQ(ReadAll(), bytes);
  close(master_);
  // Keeps TearDown from closing the same descriptor number a second time.
  master_ = -1;
  uint8_t chunk[16];
  size_t n = 0;
  EXPECT_EQ(port_->ReadNow(chunk, &n), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(n, 0u);
}

TEST_F(SerialPortTest, WriteHandsOverEveryByteAndTheOutputLeavesBeforeTheClose) {
  OpenOrFail(Line(921600));
  // The final 0x0A would expose output processing: sent as 0x0D 0x0A, it would make the fifth byte
  // read back 0x0D.
  const Bytes bytes = {0x01, 0x03, 0x0C, 0x00, 0x0A};
  ASSERT_EQ(port_->Write(bytes), ERROR_SUCCESS);
  // Has to succeed although nobody has read from the master yet.
  EXPECT_EQ(port_->LetOutputLeave(), ERROR_SUCCESS);
  Bytes got(bytes.size());
  pollfd entry{master_, POLLIN, 0};
  // Bounds the wait, since a read on the empty master would block.
  ASSERT_EQ(poll(&entry, 1, int(kPatience.count())), 1);
  ASSERT_EQ(read(master_, got.data(), got.size()), ssize_t(got.size()));
  EXPECT_EQ(got, bytes);
}

// A port that hangs up on its last close (HUPCL, as a serial driver sets it
// at boot) would drop DTR and RTS between the bring-up and the hand-off.
TEST_F(SerialPortTest, TheLineKeepsDtrAndRtsUpAcrossTheClose) {
  // On Linux, asking the master for its settings returns those of the slave, which is where the
  // port is configured.
  std::optional<Termios2Snapshot> before = ReadTermios2(master_);
  ASSERT_TRUE(before);
  ASSERT_NE(before->cflag & HUPCL, 0u) << "the port does not hang up on close: the test proves nothing";
  OpenOrFail();
  port_.reset();
  const std::optional<Termios2Snapshot> after = ReadTermios2(master_);
  ASSERT_TRUE(after);
  // A pty has no modem lines to watch, so the cleared flag stands in for DTR and RTS staying up.
  EXPECT_EQ(after->cflag & HUPCL, 0u);
}

TEST_F(SerialPortTest, OneAndAHalfStopBitsAreRefusedWithALineBeforeThePortIsTouched) {
  driver::LineSettings settings = Line(115200);
  settings.stop_bits = driver::StopBits::kOneAndAHalf;
  DWORD error = ERROR_SUCCESS;
  testing::internal::CaptureStderr();
  EXPECT_EQ(driver::SerialPort::Open(path_, settings, &error, claims_), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUENTRAL: " + path_ +
                " cannot make 1.5 stop bits (StopBits 1): a serial port here makes one or two (StopBits 0 or 2)\n");
  EXPECT_EQ(error, DWORD{ERROR_NOT_SUPPORTED});
  const std::optional<Termios2Snapshot> seen = ReadTermios2(master_);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->cflag & HUPCL, 0u) << "the port was configured";
  int exclusive = 0;
  // Exclusive use is a flag of the terminal, not of one descriptor, so slave_keep_ would see a
  // claim made through another.
  ASSERT_EQ(ioctl(slave_keep_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the port was claimed";
}

struct ClaimCase {
  const char* name;
  bool held_by_another_run;
  bool regular_file;
  // Compared only when err is not 0; the free port leaves it empty.
  const char* step;
  int err;
};

class TryClaimTest : public SerialPortTest, public testing::WithParamInterface<ClaimCase> {};

// What --check is told: the step that failed and its errno, or 0 for a port
// that a run could claim now.
TEST_P(TryClaimTest, SaysWhetherARunCouldClaimThePort) {
  const ClaimCase& c = GetParam();
  std::string path = path_;
  driver::PortClaims another_run;
  if (c.held_by_another_run) {
    driver::PortRefusal refusal;
    const int fd = another_run.OpenForAttach(path_, &refusal);
    ASSERT_GE(fd, 0) << driver::RefusalText(path_, refusal);
    // The claim has to outlast this descriptor: the flag stays with the terminal, which
    // slave_keep_ holds open.
    close(fd);
  }
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char file[] = "/tmp/krt-serial-port-XXXXXX";
  if (c.regular_file) {
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    path = file;
  }
  const driver::PortRefusal refusal = driver::SerialPort::TryClaim(path);
  // Removed before the checks, so neither a failed assertion nor an early return leaves the file
  // behind.
  if (c.regular_file) unlink(file);
  const std::string said = driver::RefusalText(path, refusal);
  if (c.err == 0) {
    EXPECT_EQ(refusal.err, 0) << said;
    return;
  }
  // For root the same EBUSY comes one step later, from "claim" instead of "open", so c.step does
  // not apply.
  if (c.held_by_another_run && getuid() == 0) {
    // Root is not kept out by the exclusive-use flag: it sees the flag set.
    EXPECT_STREQ(refusal.step, "claim");
    EXPECT_EQ(refusal.err, EBUSY) << said;
    EXPECT_NE(refusal.why.find("exclusive use (TIOCEXCL)"), std::string::npos) << said;
    return;
  }
  EXPECT_STREQ(refusal.step, c.step);
  EXPECT_EQ(refusal.err, c.err) << said;
}

// A regular file opens without trouble and is found out only by the first terminal request, hence
// ENOTTY at "claim".
INSTANTIATE_TEST_SUITE_P(Ports, TryClaimTest,
                         testing::Values(ClaimCase{"free", false, false, "", 0},
                                         ClaimCase{"held_by_another_run", true, false, "open", EBUSY},
                                         ClaimCase{"a_regular_file", false, true, "claim", ENOTTY}),
                         [](const testing::TestParamInfo<ClaimCase>& c) { return std::string(c.param.name); });

}  // namespace
