// The driver against a pty: the test plays the controller on the master side
// with plain reads and writes.
#include "driver/quentral_device.h"
#include "driver/line_settings.h"
#include "driver/btsnoop_format.h"
#include "driver/event_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <thread>
#include <vector>

#include "termios2_probe.h"
#include "tests/support/btsnoop_reader.h"
#include "tests/support/h4_bytes.h"
#include "transport/driver_contract.h"
#include "transport/hci.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kPatienceMillis = 2000;  // bounds every wait of the controller side
// The port name that Descriptor fills in by default, and the one that the fixture's resolver maps
// to the pty.
constexpr char kComName[] = "COM3";

// The controller's end of a pty. The slave descriptor that openpty gives
// stays open with it, so the line does not hang up between attaches.
class PtyController {
 public:
  // A failed openpty is recorded without ending the constructor, since gtest's fatal assertions
  // cannot be used in one.
  PtyController() {
    char name[64] = {};
    if (openpty(&master_, &slave_keep_, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    slave_path_ = name;
    // Without O_NONBLOCK, Discard would hang in read once the line is empty. With it, a Write that
    // finds too little room comes back short and fails its assertion instead of blocking the test.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  // HangUp may have run already in the test; it leaves master_ at -1, so the descriptor is not
  // closed twice.
  ~PtyController() {
    HangUp();
    close(slave_keep_);
  }

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }

  void Write(const Bytes& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // Reads `count` bytes that the host sent, or what came before the patience ran out.
  Bytes Read(size_t count) {
    // Polls in slices of 50 ms so that the deadline is looked at even when nothing comes. On
    // running out of time it returns what it has, and the caller's comparison then fails on the
    // missing bytes.
    Bytes got;
    const auto give_up = steady_clock::now() + milliseconds(kPatienceMillis);
    while (got.size() < count && steady_clock::now() < give_up) {
      pollfd entry{master_, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      uint8_t chunk[4096];
      // Takes no more than is still asked for: bytes beyond `count` stay in the line for the next
      // Read, or for Quiet to notice.
      const ssize_t n = read(master_, chunk, std::min(sizeof(chunk), count - got.size()));
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  // Throws away what the host has sent so far.
  void Discard() {
    // The master does not block, so the loop ends when read finds nothing and returns -1.
    uint8_t chunk[4096];
    while (read(master_, chunk, sizeof(chunk)) > 0) {
    }
  }

  // Nothing more than what was read so far arrives within a short while.
  bool Quiet() {
    // Zero from poll means that the 100 ms passed without an event. Bytes waiting, a hang-up or an
    // error all count as not quiet.
    pollfd entry{master_, POLLIN, 0};
    return poll(&entry, 1, 100) == 0;
  }

  // Closing the master is how a device is unplugged here: the driver's open slave descriptor then
  // sees a hang-up. It is final for this pty, so a test that needs the line again must make a new
  // controller.
  void HangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_keep_ = -1;
  std::string slave_path_;
};

// Builds an attach request in the Win32 codes. The defaults mean eight data bits, no parity (0),
// one stop bit (0) and no flow control, so Descriptor(115200) asks for 115200 8N1 on COM3.
TargetDescriptor Descriptor(uint32_t rate, uint8_t byte_size = 8, uint8_t parity = 0, uint8_t stop_bits = 0,
                            uint8_t flow_control = 0, const char* port = kComName) {
  // The zeroed struct and the copy of at most size - 1 characters together keep a terminator at
  // the end of port_name, as strncpy adds none when the name fills the room.
  TargetDescriptor d{};
  std::strncpy(d.port_name, port, sizeof(d.port_name) - 1);
  d.baud_rate = rate;
  d.byte_size = byte_size;
  d.parity = parity;
  d.stop_bits = stop_bits;
  d.flow_control = flow_control;
  return d;
}

// Gives each test a pty and a device whose port names resolve to it, with helpers that wrap each
// control code in its request layout. The helpers return the driver's error code and leave judging
// it to the test.
class QuentralDeviceTest : public testing::Test {
 protected:
  std::unique_ptr<platform::DeviceFile> OpenDevice(std::unique_ptr<driver::BtsnoopWriter> capture = nullptr) {
    // The resolver gives the three outcomes an attach can meet: COM3 is the pty, COM9 has a path
    // that does not exist, and another name has no device at all. It reads controller_ when it is
    // called, not when the device is opened.
    return driver::OpenQuentralDevice(
        [this](std::string_view com_name) -> std::optional<std::string> {
          if (com_name == kComName) return controller_.slave_path();
          if (com_name == "COM9") return std::string("/dev/krt-no-such-port");
          return std::nullopt;
        },
        std::move(capture));
  }

  // A null `device` means the fixture's own; the tests with two handles pass the other one. The
  // identifier is zeroed first, and a successful attach must report exactly the size of one
  // identifier as returned.
  DWORD Attach(const TargetDescriptor& d, uint32_t* id, platform::DeviceFile* device = nullptr) {
    DWORD returned = 0;
    *id = 0;
    const DWORD error = (device ? device : device_.get())->Control(IOCTL_ADD_TARGET, &d, sizeof(d), id,
                                                                     TARGET_ID_SIZE, &returned);
    if (error == ERROR_SUCCESS) {
      EXPECT_EQ(returned, DWORD{TARGET_ID_SIZE});
    }
    return error;
  }

  // Uses EXPECT because a fatal assertion cannot return a value. If the attach fails the test goes
  // on with identifier 0, which the driver gives to no target.
  uint32_t AttachOrFail(uint32_t rate = 115200) {
    uint32_t id = 0;
    EXPECT_EQ(Attach(Descriptor(rate), &id), ERROR_SUCCESS);
    return id;
  }

  DWORD Detach(uint32_t id) {
    DWORD returned = 0;
    return device_->Control(IOCTL_REMOVE_TARGET, &id, sizeof(id), nullptr, 0, &returned);
  }

  // The input size is the header plus the packet's own length, not sizeof(request), because the
  // driver compares it with packet_length. The reset command gives 8 + 3 = 11 bytes. The copy has
  // no bound of its own, so a packet must fit in packet_bytes.
  DWORD Send(uint32_t id, const Bytes& packet) {
    CommandRequest request{};
    request.target_id = id;
    request.packet_length = static_cast<uint32_t>(packet.size());
    std::copy(packet.begin(), packet.end(), request.packet_bytes);
    DWORD returned = 0;
    return device_->Control(IOCTL_SEND_HCI_COMMAND, &request, DWORD(COMMAND_REQUEST_HEADER_SIZE + packet.size()),
                            nullptr, 0, &returned);
  }

  // `room` is the output size the driver is told of, and the event is cut to what it says it
  // returned. A timeout comes back as ERROR_SUCCESS with an empty event, so callers must look at
  // both.
  DWORD Read(uint32_t id, DWORD room, uint32_t timeout_ms, Bytes* event) {
    EventRequest request{id, timeout_ms};
    Bytes out(room);
    DWORD returned = 0;
    const DWORD error =
        device_->Control(IOCTL_GET_HCI_EVENT, &request, sizeof(request), out.data(), room, &returned);
    EXPECT_LE(returned, room);
    out.resize(returned);
    *event = out;
    return error;
  }

  // Declared before device_, so it is built first and destroyed last: the device closes its port
  // while the pty still stands, and its resolver never outlives what it reads.
  PtyController controller_;
  std::unique_ptr<platform::DeviceFile> device_ = OpenDevice();
};

const Bytes kResetCommand = {0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

using krt_test::H4;

// --- Attach and the line settings the far side sees ---------------------------

struct FramingCase {
  // The first five fields are the request in Win32 codes, the rest the termios flags expected for
  // it. Parity runs 0 to 4 for none, odd, even, mark and space; stop bits run 0 to 2 for one, one
  // and a half, and two.
  uint32_t rate;
  uint8_t byte_size, parity, stop_bits, flow_control;
  tcflag_t size_flag, parity_flags;
  bool two_stop_bits;
};

// Between them the rows use each data size and each parity code. 106338 has no constant of its own
// in termios, so it can be set only as a plain number. Mark and space parity both use CMSPAR;
// PARODD tells mark (code 3) from space (code 4).
const FramingCase kFramings[] = {
    {115200, 8, 0, 0, 0, CS8, 0, false},
    {921600, 8, 0, 0, 1, CS8, 0, false},
    {106338, 7, 1, 0, 0, CS7, PARENB | PARODD, false},
    {3000000, 6, 2, 2, 0, CS6, PARENB, true},
    {9600, 5, 3, 2, 0, CS5, PARENB | CMSPAR | PARODD, true},
    {57600, 8, 4, 0, 1, CS8, PARENB | CMSPAR, false},
};

// Looks at the computed flags without a port, since a pty would hide the data bits and the parity
// enable. CREAD and CLOCAL are expected in each row: the receiver is on and the modem lines are
// ignored.
TEST(LineSettings, ControlFlagsFollowTheWin32Codes) {
  for (const FramingCase& c : kFramings) {
    const std::optional<driver::LineSettings> settings =
        driver::LineSettingsFrom(Descriptor(c.rate, c.byte_size, c.parity, c.stop_bits, c.flow_control));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->rate, c.rate);
    EXPECT_EQ(driver::ControlFlags(*settings), CREAD | CLOCAL | c.size_flag | c.parity_flags |
                                                   (c.two_stop_bits ? CSTOPB : 0u) | (c.flow_control ? CRTSCTS : 0u))
        << c.rate;
  }
}

class AttachFramingTest : public QuentralDeviceTest, public testing::WithParamInterface<FramingCase> {};

// A pty keeps every setting but the data bits and the parity enable, which
// it holds at eight and off.
TEST_P(AttachFramingTest, SetsRateAndFramingInRawMode) {
  const FramingCase& c = GetParam();
  uint32_t id = 0;
  ASSERT_EQ(Attach(Descriptor(c.rate, c.byte_size, c.parity, c.stop_bits, c.flow_control), &id), ERROR_SUCCESS);
  EXPECT_NE(id, 0u);

  // Asking for the settings at the master gives those of the slave, which the driver has just set.
  const std::optional<Termios2Snapshot> seen = ReadTermios2(controller_.master());
  ASSERT_TRUE(seen);
  // Even a rate with a constant of its own, such as 115200, is set through the speed fields, so
  // the rate bits hold the marker for another rate and the number stands in ospeed and ispeed.
  EXPECT_EQ(seen->cflag & kTermios2RateMask, kTermios2OtherRate);
  EXPECT_EQ(seen->ospeed, c.rate);
  EXPECT_EQ(seen->ispeed, c.rate);
  // PARENB is masked out on both sides because the pty does not keep it. The 106338 row expects
  // PARENB and PARODD, of which PARODD alone is compared.
  EXPECT_EQ(seen->cflag & (PARODD | CMSPAR), c.parity_flags & (PARODD | CMSPAR));
  EXPECT_EQ((seen->cflag & CSTOPB) != 0, c.two_stop_bits);
  EXPECT_EQ((seen->cflag & CRTSCTS) != 0, c.flow_control != 0);
  EXPECT_NE(seen->cflag & CLOCAL, 0u);
  // Each of these would damage binary packets or send them back: ICANON holds bytes until a line
  // ends, ECHO returns them to the controller, ISIG makes 0x03 a signal, IXON swallows 0x11 and
  // 0x13, and OPOST lets 0x0A go out changed.
  EXPECT_EQ(seen->lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(seen->iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP | BRKINT), 0u);
  EXPECT_EQ(seen->oflag & OPOST, 0u);
}

// Named by the framing they ask for: "921600_8N1_RtsCts".
std::string FramingName(const testing::TestParamInfo<FramingCase>& row) {
  const FramingCase& c = row.param;
  const char* const stop_bits[] = {"1", "1_5", "2"};
  // The codes index the letters and the stop bit names: parity 2 and stop bits 2 at 3000000 with
  // six data bits give "3000000_6E2". A row with parity above 4 or stop bits above 2 would read
  // past the ends. "1_5" is spelt so because a test name takes no dot.
  return std::to_string(c.rate) + "_" + std::to_string(c.byte_size) + "NOEMS"[c.parity] + stop_bits[c.stop_bits] +
         (c.flow_control ? "_RtsCts" : "");
}

void PrintTo(const FramingCase& c, std::ostream* out) { *out << FramingName({c, 0}); }

INSTANTIATE_TEST_SUITE_P(Framings, AttachFramingTest, testing::ValuesIn(kFramings), FramingName);

TEST_F(QuentralDeviceTest, AttachRefusesFramingCodesOutOfRange) {
  // Each row breaks one limit and keeps the rest valid: data bits run from 5 to 8, parity ends at
  // 4, stop bits end at 2, and the rate may not be zero.
  const TargetDescriptor bad[] = {Descriptor(115200, 4), Descriptor(115200, 9), Descriptor(115200, 8, 5),
                                  Descriptor(115200, 8, 0, 3), Descriptor(0)};
  for (const TargetDescriptor& d : bad) {
    uint32_t id = 0;
    EXPECT_EQ(Attach(d, &id), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(QuentralDeviceTest, AttachRefusesAPortNameWithoutTerminator) {
  TargetDescriptor d = Descriptor(115200);
  // Fills the whole field so that no zero byte is left in it. Reading it as a C string would run
  // on into the fields behind it.
  std::memset(d.port_name, 'C', sizeof(d.port_name));
  uint32_t id = 0;
  EXPECT_EQ(Attach(d, &id), ERROR_INVALID_PARAMETER);
}

// A reused identifier would let a request meant for the detached target reach the new one.
TEST_F(QuentralDeviceTest, IdentifiersAreFreshAndNonzero) {
  const uint32_t first = AttachOrFail();
  ASSERT_EQ(Detach(first), ERROR_SUCCESS);
  const uint32_t second = AttachOrFail();
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
}

// A target named by a handle is never named by another handle of the process.
TEST_F(QuentralDeviceTest, IdentifiersAreNeverSharedAcrossHandles) {
  const uint32_t mine = AttachOrFail();
  // A second pty, because the first is claimed for exclusive use by this fixture's device and an
  // attach to it would be refused.
  PtyController other_port;
  std::unique_ptr<platform::DeviceFile> other_handle = driver::OpenQuentralDevice(
      [&](std::string_view) { return std::optional<std::string>(other_port.slave_path()); });
  uint32_t theirs = 0;
  ASSERT_EQ(Attach(Descriptor(115200), &theirs, other_handle.get()), ERROR_SUCCESS);
  EXPECT_NE(mine, theirs);
}

// The kernel refuses to open a tty under TIOCEXCL with EBUSY, but lets root through. For root the
// flag itself has to be read, so both ways lead to the same answer. O_NOCTTY keeps the pty from
// becoming the test's controlling terminal.
bool PortIsExclusive(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == EBUSY;
  int exclusive = 0;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  close(fd);
  return exclusive != 0;
}

// The run holds the port from its first attach to its end, across the gaps
// between a detach and the next attach: a claim that lasted one attach would
// let another program take the port in those gaps.
TEST_F(QuentralDeviceTest, ThePortIsTheRunsFromItsFirstAttachToItsEnd) {
  // The other run is this process: no other process is seen to hold the port.
  const std::string in_use_by_root = "QUENTRAL: cannot claim " + controller_.slave_path() +
                                     ": the port is in use by another program, which holds it for exclusive use "
                                     "(TIOCEXCL): a process that this user cannot see\n";
  // An ordinary user is stopped at the open and root at the claim, so two different lines are
  // right, depending on who runs the test.
  const std::string in_use = "QUENTRAL: cannot open " + controller_.slave_path() +
                             ": the port is in use by another program, which holds it for exclusive use: a process "
                             "that this user cannot see\n";
  // A second handle with the same resolver plays the other run. It does not hold the port until an
  // attach of its own succeeds, so it can be opened this early.
  std::unique_ptr<platform::DeviceFile> other_run = OpenDevice();
  auto other_attach = [&](std::string* said) {
    uint32_t id = 0;
    testing::internal::CaptureStderr();
    const DWORD error = Attach(Descriptor(115200), &id, other_run.get());
    *said = testing::internal::GetCapturedStderr();
    return error;
  };
  std::string said;

  const uint32_t first = AttachOrFail();
  EXPECT_EQ(other_attach(&said), ERROR_SHARING_VIOLATION) << "during an attach";
  EXPECT_THAT(said, testing::AnyOf(in_use_by_root, in_use));

  ASSERT_EQ(Detach(first), ERROR_SUCCESS);
  // Nothing is attached now, yet the claim must still stand.
  EXPECT_TRUE(PortIsExclusive(controller_.slave_path()));
  EXPECT_EQ(other_attach(&said), ERROR_SHARING_VIOLATION) << "in the gap between a detach and the next attach";
  EXPECT_THAT(said, testing::AnyOf(in_use_by_root, in_use));

  // The claim must not stand in the way of the handle that holds it.
  const uint32_t again = AttachOrFail();  // the run's own next attach
  ASSERT_EQ(Detach(again), ERROR_SUCCESS);

  // Closing the handle gives up the claim, and the other run's attach, refused twice above, now
  // succeeds.
  device_.reset();  // the run ends
  EXPECT_FALSE(PortIsExclusive(controller_.slave_path()));
  uint32_t id = 0;
  EXPECT_EQ(Attach(Descriptor(115200), &id, other_run.get()), ERROR_SUCCESS);
}

TEST_F(QuentralDeviceTest, AMissingPortFailsWithOneLineNamingIt) {
  uint32_t id = 0;
  testing::internal::CaptureStderr();
  // COM9 resolves to a path, so the failure comes from the open, and the line carries the system's
  // own text for ENOENT.
  EXPECT_EQ(Attach(Descriptor(115200, 8, 0, 0, 0, "COM9"), &id), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("QUENTRAL: cannot open /dev/krt-no-such-port: ") + std::strerror(ENOENT) + "\n");
}

TEST_F(QuentralDeviceTest, AnUnmappedPortFailsWithOneLineNamingIt) {
  uint32_t id = 0;
  testing::internal::CaptureStderr();
  // COM0 gets no path from the resolver, so no open is tried. The error code is the same as for a
  // missing device file; the text tells the two apart.
  EXPECT_EQ(Attach(Descriptor(115200, 8, 0, 0, 0, "COM0"), &id), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QUENTRAL: the port COM0 has no device file (no SERIALCOMM entry, and no /dev/ttyS<n-1>)\n");
}

TEST_F(QuentralDeviceTest, APortThatIsNoTtyFailsWithOneLineForTheRun) {
  // An ordinary file opens without trouble and fails at the first tty request with ENOTTY, which
  // is why the line says claim and not open.
  char path[] = "/tmp/krt-not-a-tty-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  device_ = driver::OpenQuentralDevice([&](std::string_view) { return std::optional<std::string>(path); });
  uint32_t id = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Attach(Descriptor(115200), &id), ERROR_GEN_FAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("QUENTRAL: cannot claim ") + path + ": " + std::strerror(ENOTTY) + "\n");
  // The run's next attach fails the same way, without saying it again.
  testing::internal::CaptureStderr();
  // A different rate does not count as new trouble: the error comes back again, but the line is
  // said once for the handle.
  EXPECT_EQ(Attach(Descriptor(921600), &id), ERROR_GEN_FAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  unlink(path);
}

// --- Send ----------------------------------------------------------------------

TEST_F(QuentralDeviceTest, SendPutsTheIndicatorAndThePacketOnTheWireUnchanged) {
  const uint32_t id = AttachOrFail();
  // Bytes that a cooked tty would translate or act upon.
  const Bytes packet = {0x4C, 0xFC, 0x06, 0x0A, 0x0D, 0x11, 0x13, 0x03, 0x7F};
  // The length byte 0x06 covers the last six bytes: line feed, carriage return, XON, XOFF, Ctrl-C
  // and delete. Two packets in a row also show that nothing is put between them.
  ASSERT_EQ(Send(id, kResetCommand), ERROR_SUCCESS);
  ASSERT_EQ(Send(id, packet), ERROR_SUCCESS);
  Bytes expected = H4(H4_COMMAND, kResetCommand);
  const Bytes second = H4(H4_COMMAND, packet);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(controller_.Read(expected.size()), expected);
  // Bytes beyond the expected ones, such as a carriage return added by the tty, would still be
  // waiting here.
  EXPECT_TRUE(controller_.Quiet());
}

TEST_F(QuentralDeviceTest, SendWaitsForRoomWhenTheLineIsFull) {
  const uint32_t id = AttachOrFail();
  Bytes packet = {0x4C, 0xFC, HCI_MAX_PARAMETER_LENGTH};
  // Each parameter holds its own index, so a lost, doubled or shifted byte shows in the
  // comparison.
  for (int i = 0; i < HCI_MAX_PARAMETER_LENGTH; ++i) packet.push_back(static_cast<uint8_t>(i));
  constexpr int kPackets = 600;  // far beyond what a pty holds unread
  Bytes received;
  // Leaves the line unread for 200 ms, so that it fills and a Send has to wait for room.
  // `received` belongs to this thread until the join.
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(200));
    // One more byte for each packet, for the H4 indicator in front of it.
    received = controller_.Read(kPackets * (packet.size() + 1));
  });
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(Send(id, packet), ERROR_SUCCESS) << "packet " << i;
  reader.join();
  ASSERT_EQ(received.size(), kPackets * (packet.size() + 1));
  for (int i = 0; i < kPackets; ++i) {
    // Cuts the stream at fixed steps: packet i starts at i times the packet's size plus one. Bytes
    // lost in one packet would throw off those after it, so the first failure is the one to look
    // at.
    const auto at = received.begin() + i * ptrdiff_t(packet.size() + 1);
    ASSERT_EQ(Bytes(at, at + ptrdiff_t(packet.size() + 1)), H4(H4_COMMAND, packet)) << "packet " << i;
  }
}

// The failure line says how long the write waited; a pty has no modem lines,
// so it never blames CTS, with flow control on or off.
TEST_F(QuentralDeviceTest, SendGivesUpOnALineThatNeverTakesItsBytes) {
  for (const uint8_t flow_control : {0, 1}) {
    uint32_t id = 0;
    ASSERT_EQ(Attach(Descriptor(115200, 8, 0, 0, flow_control), &id), ERROR_SUCCESS);
    Bytes packet = {0x4C, 0xFC, HCI_MAX_PARAMETER_LENGTH};
    // The resize adds zeros up to the largest command, so the length byte is true and the driver
    // takes the packet as whole.
    packet.resize(HCI_MAX_COMMAND_PACKET);
    testing::internal::CaptureStderr();
    DWORD error = ERROR_SUCCESS;
    // Nobody reads, so the sends succeed until the line is full and then one times out. The bound
    // of 10000 ends the loop if that never happens.
    for (int i = 0; i < 10000 && error == ERROR_SUCCESS; ++i) error = Send(id, packet);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, ERROR_SEM_TIMEOUT);
    const std::string start = "QUENTRAL: write to " + controller_.slave_path() + " did not complete in ";
    EXPECT_EQ(said.find(start), 0u) << said;
    EXPECT_NE(said.find(" ms ("), std::string::npos) << said;
    EXPECT_NE(said.find(flow_control ? "flow control on" : "flow control off"), std::string::npos) << said;
    EXPECT_EQ(said.find("CTS low"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    ASSERT_EQ(Detach(id), ERROR_SUCCESS);
    // The unread packets are still in the line; taking them out gives the next round's attach an
    // empty one to fill.
    controller_.Discard();
  }
}

TEST_F(QuentralDeviceTest, SendRefusesPacketsThatAreNotOneWholeCommand) {
  const uint32_t id = AttachOrFail();
  // In turn: nothing at all, a header without its length byte, a length of 1 with no parameter
  // behind it, and a length of 0 with one byte too many.
  const Bytes bad[] = {{}, {0x03, 0x0C}, {0x03, 0x0C, 0x01}, {0x03, 0x0C, 0x00, 0x00}};
  for (const Bytes& packet : bad) EXPECT_EQ(Send(id, packet), ERROR_INVALID_PARAMETER);
  // A refused packet must not reach the wire even in part, or the controller would take the next
  // command's bytes for its rest.
  EXPECT_TRUE(controller_.Quiet());
}

// --- Read event ----------------------------------------------------------------

TEST_F(QuentralDeviceTest, ReadFindsTheEventBehindNoiseAndDataPackets) {
  const uint32_t id = AttachOrFail();
  Bytes stream = {0x00, 0xFF, 0x0A, 0x0D};                       // noise
  // The two payload bytes 0x04 0x0E look like the start of an event. The reader must skip by the
  // length field, 0x0002 here, and not search for the next 0x04.
  for (uint8_t b : H4(H4_ACL, {0x01, 0x20, 0x02, 0x00, 0x04, 0x0E})) stream.push_back(b);
  // SCO has a length of one byte, where ACL has two. Its single payload byte is again an event
  // indicator.
  for (uint8_t b : H4(H4_SCO, {0x01, 0x00, 0x01, 0x04})) stream.push_back(b);
  // The length field reads 0x4001, but an ISO length has 14 bits: 0x4001 & 0x3FFF = 1. Taken
  // whole, it would swallow the event that follows.
  for (uint8_t b : H4(H4_ISO, {0x01, 0x00, 0x01, 0x40, 0x04})) stream.push_back(b);
  for (uint8_t b : H4(H4_EVENT, kResetComplete)) stream.push_back(b);
  controller_.Write(stream);
  Bytes event;
  ASSERT_EQ(Read(id, 80, 2000, &event), ERROR_SUCCESS);
  EXPECT_EQ(event, kResetComplete);
}

TEST_F(QuentralDeviceTest, ReadCutsAnEventToTheRoomAndDropsItsRest) {
  const uint32_t id = AttachOrFail();
  // The length byte 7 makes an event of nine bytes, and the first read has room for six. The last
  // three, 0x11 0x13 0x0A, must go with it and not turn up at the front of the next event.
  Bytes stream = H4(H4_EVENT, {0x0E, 0x07, 0x01, 0x03, 0x0C, 0x00, 0x11, 0x13, 0x0A});
  for (uint8_t b : H4(H4_EVENT, {0x10, 0x01, 0x00})) stream.push_back(b);
  controller_.Write(stream);
  Bytes event;
  ASSERT_EQ(Read(id, HCI_COMMAND_COMPLETE_SIZE, 2000, &event), ERROR_SUCCESS);
  EXPECT_EQ(event, (Bytes{0x0E, 0x07, 0x01, 0x03, 0x0C, 0x00}));
  ASSERT_EQ(Read(id, 80, 2000, &event), ERROR_SUCCESS);
  EXPECT_EQ(event, (Bytes{0x10, 0x01, 0x00}));
}

// The driver reads the port while nobody asks: an event that came in before
// the request is there at once.
TEST_F(QuentralDeviceTest, ReadWithTimeoutZeroTakesOnlyWhatIsThere) {
  const uint32_t id = AttachOrFail();
  Bytes event;
  // Nothing to give is no error: success with zero bytes, and no wait.
  EXPECT_EQ(Read(id, 80, 0, &event), ERROR_SUCCESS);
  EXPECT_TRUE(event.empty());

  controller_.Write(H4(H4_EVENT, kResetComplete));
  std::this_thread::sleep_for(milliseconds(200));  // it crosses the pty, and nobody asks
  ASSERT_EQ(Read(id, 80, 0, &event), ERROR_SUCCESS);
  EXPECT_EQ(event, kResetComplete);
  // The event was taken by the read before and is not given twice.
  ASSERT_EQ(Read(id, 80, 0, &event), ERROR_SUCCESS);
  EXPECT_TRUE(event.empty());
}

TEST_F(QuentralDeviceTest, ReadTimesOutWithNothingAfterTheTimeout) {
  const uint32_t id = AttachOrFail();
  controller_.Write({H4_EVENT, 0x0E, 0x04, 0x01});  // half an event never completes
  const auto start = steady_clock::now();
  Bytes event;
  EXPECT_EQ(Read(id, 80, 150, &event), ERROR_SUCCESS);
  EXPECT_TRUE(event.empty());
  // The bytes of the unfinished event must not end the wait early, nor be handed out as an event.
  EXPECT_GE(steady_clock::now() - start, milliseconds(150));
}

TEST_F(QuentralDeviceTest, ReadWaitsForAnEventThatComesLater) {
  const uint32_t id = AttachOrFail();
  // The event crosses in two parts 50 ms apart, so the reader has to keep the first part until the
  // rest comes.
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(100));
    controller_.Write({H4_EVENT, 0x0E, 0x04});
    std::this_thread::sleep_for(milliseconds(50));
    controller_.Write({0x01, 0x03, 0x0C, 0x00});
  });
  Bytes event;
  EXPECT_EQ(Read(id, 80, 5000, &event), ERROR_SUCCESS);
  late.join();
  EXPECT_EQ(event, kResetComplete);
}

// --- A device that goes away ---------------------------------------------------

TEST_F(QuentralDeviceTest, AHangUpFailsReadsAndSendsAtOnce) {
  const uint32_t id = AttachOrFail();
  controller_.HangUp();
  const auto start = steady_clock::now();
  Bytes event;
  // The timeout of 10 seconds lies well above the limit of 5 below, so a read that merely ran out
  // of time could not pass for one ended by the hang-up.
  EXPECT_EQ(Read(id, 80, 10000, &event), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(Send(id, kResetCommand), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(QuentralDeviceTest, AHangUpUnderAWaitingReadEndsIt) {
  const uint32_t id = AttachOrFail();
  // Here the hang-up comes about 100 ms into the wait, so it has to wake a read that is already
  // blocked.
  std::thread unplug([&] {
    std::this_thread::sleep_for(milliseconds(100));
    controller_.HangUp();
  });
  const auto start = steady_clock::now();
  Bytes event;
  EXPECT_EQ(Read(id, 80, 10000, &event), ERROR_DEVICE_NOT_CONNECTED);
  unplug.join();
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
}

// --- Detach, brackets, and requests of the wrong shape ---------------------------

TEST_F(QuentralDeviceTest, DetachSendsWhatWasWrittenAndForgetsTheTarget) {
  const uint32_t id = AttachOrFail();
  ASSERT_EQ(Send(id, kResetCommand), ERROR_SUCCESS);
  ASSERT_EQ(Detach(id), ERROR_SUCCESS);
  // Four bytes: the indicator and the three of the reset command. They are read after the detach,
  // which must not have thrown them away.
  EXPECT_EQ(controller_.Read(4), H4(H4_COMMAND, kResetCommand));
  Bytes event;
  EXPECT_EQ(Detach(id), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Send(id, kResetCommand), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Read(id, 80, 0, &event), ERROR_INVALID_HANDLE);
}

// The rate change of a bring-up: the command goes out, the host detaches and
// attaches at the new rate. The controller must have had the command's bytes
// while the line still ran at the old rate.
TEST_F(QuentralDeviceTest, ACommandIsOnTheWireBeforeADetachLetsTheRateChange) {
  // The last four parameters are the new rate, low byte first: 00 10 0E 00 is 0x000E1000, or
  // 921600, the rate of the next attach.
  const Bytes rate_command = {0x18, 0xFC, 0x06, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00};
  // The order is a race between two threads, so one lucky round would prove little.
  for (int round = 0; round < 10; ++round) {
    const uint32_t id = AttachOrFail(115200);
    uint32_t rate_seen_with_the_bytes = 0;
    std::thread far_side([&] {
      const Bytes got = controller_.Read(rate_command.size() + 1);
      // Notes the line's rate right after the last byte of the command has come in. If the detach
      // returned too early, the next attach could already have set 921600 by now.
      if (const std::optional<Termios2Snapshot> seen = ReadTermios2(controller_.master())) {
        rate_seen_with_the_bytes = seen->ospeed;
      }
      EXPECT_EQ(got, H4(H4_COMMAND, rate_command));
    });
    ASSERT_EQ(Send(id, rate_command), ERROR_SUCCESS);
    ASSERT_EQ(Detach(id), ERROR_SUCCESS);
    const uint32_t next = AttachOrFail(921600);
    // The far side writes the rate it saw from its own thread, so the join has to come before the
    // check.
    far_side.join();
    EXPECT_EQ(rate_seen_with_the_bytes, 115200u) << "round " << round;
    ASSERT_EQ(Detach(next), ERROR_SUCCESS);
  }
}

TEST_F(QuentralDeviceTest, BracketsSucceedAndChangeNothing) {
  const uint32_t id = AttachOrFail();
  // Starts at 7 so that the zero below can only have come from the call.
  DWORD returned = 7;
  EXPECT_EQ(device_->Control(IOCTL_BRINGUP_BEGIN, nullptr, 0, nullptr, 0, &returned), ERROR_SUCCESS);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(device_->Control(IOCTL_BRINGUP_END, nullptr, 0, nullptr, 0, &returned), ERROR_SUCCESS);
  ASSERT_EQ(Send(id, kResetCommand), ERROR_SUCCESS);
  EXPECT_EQ(controller_.Read(4), H4(H4_COMMAND, kResetCommand));
}

// Sizes told to the driver for one control code. The buffers behind them are always larger, so a
// wrong size is refused for its number and not for a missing buffer.
struct ShapeCase {
  const char* name;
  DWORD code;
  DWORD in_size, out_size;
};

void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }


class WrongSizeTest : public QuentralDeviceTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(WrongSizeTest, FailsWithInvalidParameter) {
  const uint32_t id = AttachOrFail();
  // A room large enough for every size tried, holding a valid request of each kind.
  uint8_t in[COMMAND_REQUEST_ROOM + 8] = {};
  const TargetDescriptor descriptor = Descriptor(115200);
  if (GetParam().code == IOCTL_ADD_TARGET) {
    std::memcpy(in, &descriptor, sizeof(descriptor));
  } else {
    // The remaining requests start with the target's identifier. A live one is put there, so a
    // refusal comes from the size and not from an unknown target.
    std::memcpy(in, &id, sizeof(id));
  }
  if (GetParam().code == IOCTL_SEND_HCI_COMMAND) {
    const uint32_t length = 3;
    // The length stands at offset 4 and the packet at offset 8, so the valid size is 8 + 3 = 11.
    // send_length_mismatch claims 12, one byte more than the length accounts for.
    std::memcpy(in + 4, &length, sizeof(length));
    std::memcpy(in + 8, kResetCommand.data(), kResetCommand.size());
  }
  uint8_t out[EVENT_ROOM + 8] = {};
  DWORD returned = 0;
  EXPECT_EQ(device_->Control(GetParam().code, in, GetParam().in_size, out, GetParam().out_size, &returned),
            ERROR_INVALID_PARAMETER);
  // A refused request must report no output and, as the next check shows, send nothing.
  EXPECT_EQ(returned, 0u);
  EXPECT_TRUE(controller_.Quiet());
}

// The rows sit next to the right sizes: 18 in and 4 out for an attach, 4 in for a detach, 11 in
// for this send, and 8 in with a room of 1 to EVENT_ROOM for a read. The brackets take neither
// input nor output.
INSTANTIATE_TEST_SUITE_P(
    Shapes, WrongSizeTest,
    testing::Values(ShapeCase{"attach_short_in", IOCTL_ADD_TARGET, 17, 4},
                    ShapeCase{"attach_long_in", IOCTL_ADD_TARGET, 19, 4},
                    ShapeCase{"attach_no_out", IOCTL_ADD_TARGET, 18, 0},
                    ShapeCase{"attach_short_out", IOCTL_ADD_TARGET, 18, 2},
                    ShapeCase{"detach_short_in", IOCTL_REMOVE_TARGET, 3, 0},
                    ShapeCase{"detach_with_out", IOCTL_REMOVE_TARGET, 4, 4},
                    ShapeCase{"send_no_header", IOCTL_SEND_HCI_COMMAND, 7, 0},
                    ShapeCase{"send_length_mismatch", IOCTL_SEND_HCI_COMMAND, 12, 0},
                    ShapeCase{"send_too_long", IOCTL_SEND_HCI_COMMAND, COMMAND_REQUEST_ROOM + 1, 0},
                    ShapeCase{"send_with_out", IOCTL_SEND_HCI_COMMAND, 11, 4},
                    ShapeCase{"read_short_in", IOCTL_GET_HCI_EVENT, 7, 80},
                    ShapeCase{"read_no_room", IOCTL_GET_HCI_EVENT, 8, 0},
                    ShapeCase{"read_room_too_big", IOCTL_GET_HCI_EVENT, 8, EVENT_ROOM + 1},
                    ShapeCase{"begin_with_in", IOCTL_BRINGUP_BEGIN, 4, 0},
                    ShapeCase{"end_with_out", IOCTL_BRINGUP_END, 0, 4}),
    [](const testing::TestParamInfo<ShapeCase>& c) { return std::string(c.param.name); });

TEST_F(QuentralDeviceTest, UnknownCodesAreRefused) {
  DWORD returned = 0;
  // An unknown code has an error of its own, apart from the one for a known code with the wrong
  // sizes.
  EXPECT_EQ(device_->Control(QUENTRAL_IOCTL(0x702u), nullptr, 0, nullptr, 0, &returned), ERROR_INVALID_FUNCTION);
}

// --- The capture ------------------------------------------------------------------

class CapturingDeviceTest : public QuentralDeviceTest {
 protected:
  // Replaces the device that the base fixture opened with one that owns a capture writer. The base
  // one has not attached yet, so it holds no claim on the port.
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-device-capture-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    int err = 0;
    auto writer = driver::BtsnoopWriter::Create((dir_ / "run.btsnoop").string(), &err);
    ASSERT_NE(writer, nullptr) << std::strerror(err);
    device_ = OpenDevice(std::move(writer));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The capture once the device is closed.
  krt_test::BtsnoopCapture CaptureAfterClose() {
    // The writer went into the device, so the device has to be closed before the file can be read
    // as finished. After this call the fixture has no device, and a test can send no more
    // requests.
    device_.reset();
    return krt_test::ReadBtsnoopFile((dir_ / "run.btsnoop").string());
  }

  std::filesystem::path dir_;
};

// Everything whole, as it crossed the line, across the run's attaches: the
// data packet that reads skip and the event that the read's room cut.
TEST_F(CapturingDeviceTest, RecordsEveryPacketOfEveryAttachWholeAndInOrder) {
  const Bytes long_event = {0x0E, 0x07, 0x01, 0x03, 0x0C, 0x00, 0x11, 0x13, 0x0A};
  const Bytes acl = {0x01, 0x20, 0x02, 0x00, 0x04, 0x0E};
  uint32_t id = AttachOrFail();
  ASSERT_EQ(Send(id, kResetCommand), ERROR_SUCCESS);
  // Two bytes of noise lead the stream. They belong to no packet, so they must leave no record.
  Bytes stream = {0x00, 0xFF};
  for (const Bytes& packet : {H4(H4_ACL, acl), H4(H4_EVENT, long_event)}) {
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  controller_.Write(stream);
  Bytes event;
  // The room cuts the nine bytes of the event to six for the reader, while the record must hold
  // all nine.
  ASSERT_EQ(Read(id, HCI_COMMAND_COMPLETE_SIZE, 2000, &event), ERROR_SUCCESS);
  ASSERT_EQ(Detach(id), ERROR_SUCCESS);

  id = AttachOrFail(921600);
  ASSERT_EQ(Send(id, kResetCommand), ERROR_SUCCESS);
  controller_.Write(H4(H4_EVENT, kResetComplete));
  ASSERT_EQ(Read(id, 80, 2000, &event), ERROR_SUCCESS);

  const krt_test::BtsnoopCapture capture = CaptureAfterClose();
  ASSERT_EQ(capture.error, "");
  EXPECT_EQ(capture.trailing_bytes, 0u);
  std::vector<uint32_t> flags;
  std::vector<Bytes> packets;
  for (const krt_test::BtsnoopRecord& record : capture.records) {
    flags.push_back(record.flags);
    packets.push_back(record.data);
  }
  // Bit 0 is set for received and bit 1 for command or event: 2 is a command sent, 1 is ACL data
  // received, 3 is an event received.
  EXPECT_EQ(flags, (std::vector<uint32_t>{2, 1, 3, 2, 3}));  // sent or received; data or command/event
  EXPECT_EQ(packets, (std::vector<Bytes>{H4(H4_COMMAND, kResetCommand), H4(H4_ACL, acl), H4(H4_EVENT, long_event),
                                         H4(H4_COMMAND, kResetCommand), H4(H4_EVENT, kResetComplete)}));
  for (size_t i = 1; i < capture.records.size(); ++i) {
    EXPECT_LE(capture.records[i - 1].timestamp, capture.records[i].timestamp) << "record " << i;
  }
}


// --- The reader: events that arrive while requests wait, detach and hang up ------

// A vendor event that carries its number, so that order and loss show.
Bytes NumberedEvent(uint32_t n) {
  // The number goes low byte first after the indicator, the event code and the length: 1000 is
  // 0x3E8, sent as E8 03 00 00. An event takes seven bytes on the wire.
  return {H4_EVENT, HCI_EV_VENDOR, 4, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
}

// Takes the event as a read returns it, without the indicator: six bytes, the number from index 2
// on. Another size is recorded as a failure and gives 0, so that the indexing below stays inside
// the vector.
uint32_t NumberOf(const Bytes& event) {
  EXPECT_EQ(event.size(), 6u);
  if (event.size() != 6) return 0;
  return static_cast<uint32_t>(event[2] | event[3] << 8 | event[4] << 16 | event[5] << 24);
}

// Writes numbered events from a thread of its own, a few at a time, until
// told to stop or until `count` are out.
class EventSource {
 public:
  EventSource(PtyController& controller, uint32_t first, uint32_t count)
      : thread_([&controller, this, first, count] {
          for (uint32_t n = first; n < first + count && !stop_; ++n) {
            const Bytes event = NumberedEvent(n);
            // The master does not block, so a full line makes the write fall short and the source
            // ends quietly. The reading side then sees the gap as a missing event or a timeout.
            if (write(controller.master(), event.data(), event.size()) != ssize_t(event.size())) return;
            // A pause after each 16 events gives the reader its turn, so that arrivals and
            // requests mix.
            if (n % kBurst == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  // A thread still joinable when destroyed would end the process, and this one also uses the
  // controller and stop_. Leaving the scope must therefore wait for it.
  ~EventSource() { Stop(); }
  void Stop() {
    stop_ = true;
    // Tests call Stop themselves and the destructor calls it again, so a second call must find
    // nothing to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr uint32_t kBurst = 16;
  // Declared before thread_, so it is set before the thread starts and reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fewer events than the queue holds, so none may be lost, whatever the timing.
TEST_F(QuentralDeviceTest, EventsThatArriveWhileRequestsWaitComeOutWholeAndInOrder) {
  const uint32_t id = AttachOrFail();
  // Stays below the 1024 events that the queue holds.
  constexpr uint32_t kEvents = 1000;
  EventSource source(controller_, 0, kEvents);
  for (uint32_t expected = 0; expected < kEvents; ++expected) {
    Bytes event;
    ASSERT_EQ(Read(id, 80, 2000, &event), ERROR_SUCCESS);
    // The numbers have to run 0, 1, 2 without a break, which rules out loss, doubling and a change
    // of order at once.
    ASSERT_EQ(NumberOf(event), expected);
  }
  source.Stop();
  Bytes event;
  EXPECT_EQ(Read(id, 80, 0, &event), ERROR_SUCCESS);
  EXPECT_TRUE(event.empty());
}

// A detach, from another thread, ends the request that waits on the target
// at once, while events keep coming in.
TEST_F(QuentralDeviceTest, ADetachUnderAWaitingRequestEndsItWhileEventsArrive) {
  uint32_t next_event = 0;
  for (int round = 0; round < 20; ++round) {
    const uint32_t id = AttachOrFail();
    // The count is far beyond what a round can send, so in practice the source runs until it is
    // stopped.
    EventSource source(controller_, next_event, UINT32_MAX / 2);
    next_event += 1u << 20;  // each round's events after the last round's strays
    DWORD ended = ERROR_SUCCESS;
    std::vector<uint32_t> seen;
    // `ended` and `seen` belong to this thread until the join below; the checks on them come after
    // it.
    std::thread requester([&] {
      for (;;) {
        Bytes event;
        ended = Read(id, 80, 5000, &event);
        if (ended != ERROR_SUCCESS) return;
        if (!event.empty()) seen.push_back(NumberOf(event));
      }
    });
    // Moves the detach by 0 to 4 ms from round to round, so it can come before the first request,
    // during a wait or between two requests.
    std::this_thread::sleep_for(milliseconds(round % 5));
    const auto start = steady_clock::now();
    EXPECT_EQ(Detach(id), ERROR_SUCCESS);
    requester.join();
    // The limit of 2000 ms is below the request's own 5000, so a wait that ran its full length
    // would fail here.
    EXPECT_LT(steady_clock::now() - start, milliseconds(kPatienceMillis)) << "round " << round;
    source.Stop();
    // Ended by the detach, or asked once the target was gone.
    EXPECT_TRUE(ended == ERROR_OPERATION_ABORTED || ended == ERROR_INVALID_HANDLE) << ended;
    // Gaps are allowed, as the queue may drop events. Sorted and with no equal neighbours means
    // that the numbers strictly rise, so none came twice or out of order.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "round " << round;
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "round " << round;
  }
}

// A hang-up in the middle of a stream: the events held still come out, in
// order, then the request says the line has gone; the detach that follows is
// clean. A pty's hang-up throws away what the reader had not read yet, so how
// many come out is the scheduler's choice; that held events always come out
// first is proven against a fake port (h4_link_test.cpp).
TEST_F(QuentralDeviceTest, AHangUpWhileEventsArriveGivesWhatCameThenTheError) {
  for (int round = 0; round < 10; ++round) {
    // A hang-up is final for a pty, so each round gets a line and a device of its own in place of
    // the fixture's.
    PtyController line;
    std::unique_ptr<platform::DeviceFile> device = driver::OpenQuentralDevice(
        [&](std::string_view) { return std::optional<std::string>(line.slave_path()); });
    uint32_t id = 0;
    ASSERT_EQ(Attach(Descriptor(115200), &id, device.get()), ERROR_SUCCESS);
    {
      // The inner block stops and joins the source before the hang-up closes the descriptor it
      // writes to. The counts run from 200 to 650, below the queue's 1024, so no event is dropped
      // for lack of room.
      EventSource source(line, 0, 200 + 50 * round);
      std::this_thread::sleep_for(milliseconds(round));
    }
    line.HangUp();
    std::vector<uint32_t> seen;
    DWORD ended = ERROR_SUCCESS;
    const auto start = steady_clock::now();
    while (ended == ERROR_SUCCESS && steady_clock::now() - start < milliseconds(kPatienceMillis)) {
      EventRequest request{id, 5000};
      Bytes out(80);
      DWORD returned = 0;
      ended = device->Control(IOCTL_GET_HCI_EVENT, &request, sizeof(request), out.data(), 80, &returned);
      // Success without an event would fail in NumberOf, so until the error comes each request has
      // to give an event.
      if (ended == ERROR_SUCCESS) seen.push_back(NumberOf(Bytes(out.begin(), out.begin() + returned)));
    }
    EXPECT_EQ(ended, ERROR_DEVICE_NOT_CONNECTED) << "round " << round;
    // The numbers must start at 0 and have no gap: the hang-up may cut off the end of the stream,
    // but nothing before it.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i) << "round " << round;
    DWORD returned = 0;
    device->Control(IOCTL_REMOVE_TARGET, &id, sizeof(id), nullptr, 0, &returned);
    EventRequest request{id, 0};
    Bytes out(80);
    // After the detach the error changes from a lost device to an unknown target, so the target
    // was forgotten although its line had gone.
    EXPECT_EQ(device->Control(IOCTL_GET_HCI_EVENT, &request, sizeof(request), out.data(), 80, &returned),
              ERROR_INVALID_HANDLE);
  }
}

// --- The reader and the capture ----------------------------------------------------

// A controller that talks while nobody asks: beyond the queue's bound the
// oldest events go, each counted in the records that follow; the capture
// still holds them all, and the detach says how many went.
TEST_F(CapturingDeviceTest, AFullQueueDropsTheOldestCountsItAndSaysSoAtTheDetach) {
  const uint32_t id = AttachOrFail();
  constexpr uint32_t kOver = 6;
  // 1024 + 6 = 1030 events, so six have to make room.
  constexpr uint32_t kEvents = driver::EventQueue::kCapacity + kOver;
  Bytes stream;
  for (uint32_t n = 0; n < kEvents; ++n) {
    const Bytes event = NumberedEvent(n);
    stream.insert(stream.end(), event.begin(), event.end());
  }
  controller_.Write(stream);
  const std::string path = (dir_ / "run.btsnoop").string();
  const auto give_up = steady_clock::now() + milliseconds(kPatienceMillis);
  // Watches the capture file to learn how far the reader has come. Asking with Read would take
  // events out of the queue and change the count under test.
  while (krt_test::ReadBtsnoopFile(path).records.size() < kEvents && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  Bytes event;
  ASSERT_EQ(Read(id, 80, 0, &event), ERROR_SUCCESS);
  // Events 0 to 5 were pushed out, so the first one left carries the number 6.
  EXPECT_EQ(NumberOf(event), kOver);  // the oldest one kept

  testing::internal::CaptureStderr();
  EXPECT_EQ(Detach(id), ERROR_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUENTRAL: " + controller_.slave_path() + ": " + std::to_string(kOver) +
                " events were dropped unread, the oldest first (the queue holds 1024)\n");
  const krt_test::BtsnoopCapture capture = CaptureAfterClose();
  // The capture is not bound by the queue: all 1030 events are in it, also the six that no request
  // could get.
  ASSERT_EQ(capture.records.size(), kEvents);
  for (uint32_t n = 0; n < kEvents; ++n) {
    const krt_test::BtsnoopRecord& record = capture.records[n];
    ASSERT_EQ(record.data, NumberedEvent(n));
    // A record counts the drops before its own event. Event 1024 is the first to push one out, so
    // its record still says 0, 1025 says 1 and the last, 1029, says 5; the sixth drop comes after
    // the last record.
    ASSERT_EQ(record.drops, n > driver::EventQueue::kCapacity ? n - driver::EventQueue::kCapacity : 0) << n;
  }
}

// The capture has the moment an event came in, not the moment a request took it.
TEST_F(CapturingDeviceTest, AnEventIsStampedWhenItArrivesNotWhenItIsTaken) {
  constexpr auto kUnread = milliseconds(300);
  const uint32_t id = AttachOrFail();
  // The wall clock counts from the Unix epoch and the records from btsnoop's, so the difference is
  // added before the two are compared.
  const uint64_t before = driver::BtsnoopWriter::SystemWallClock() + btsnoop::kUnixEpochMicros;
  controller_.Write(H4(H4_EVENT, kResetComplete));
  std::this_thread::sleep_for(kUnread);
  const uint64_t taken = driver::BtsnoopWriter::SystemWallClock() + btsnoop::kUnixEpochMicros;
  Bytes event;
  ASSERT_EQ(Read(id, 80, 0, &event), ERROR_SUCCESS);
  EXPECT_EQ(event, kResetComplete);
  const krt_test::BtsnoopCapture capture = CaptureAfterClose();
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_GE(capture.records[0].timestamp, before);
  // The stamp has to lie within 150 ms of the write. One made when the request took the event
  // would be at least 300 ms later.
  EXPECT_LT(std::chrono::microseconds(capture.records[0].timestamp - before), kUnread / 2);
  EXPECT_LT(capture.records[0].timestamp, taken);
}

}  // namespace
