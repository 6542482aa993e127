/*
 * Exercises the in-process driver through CreateFileA, DeviceIoControl and CloseHandle, with
 * waiting done on a virtual clock so that timeouts cost no real time and can be checked to the
 * millisecond. A test first calls Start, which registers the controller and opens the device, then
 * attaches a target and uses the returned id to send commands and read events. The controller
 * outlives a device handle, so its report can be compared across sessions. Refused requests are
 * checked by their Windows error code.
 */
#include "emulator/inprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/driver_contract.h"
#include "transport/hci.h"

namespace emulator {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// Packets pass through the driver without the packet type byte. That byte still travels on the
// line, so a reset counts as four received bytes, not three.
const Bytes kReset = {0x03, 0x0C, 0x00};
// Event code, length 4, one command credit, the opcode 0x0C03 in little-endian order, and status
// 0.
const Bytes kResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

// Fields not set here stay zero, and the short name leaves port_name terminated, which the driver
// requires.
TargetDescriptor Descriptor(uint32_t rate, uint8_t parity = 0, uint8_t flow = 0) {
  TargetDescriptor d{};
  std::strcpy(d.port_name, "COM3");
  d.baud_rate = rate;
  d.byte_size = 8;
  d.parity = parity;
  d.flow_control = flow;
  return d;
}

// The driver behind "\\.\QUENTRAL" on a virtual clock, driven through the
// platform layer as the system drives it.
class InProcessDriver : public ::testing::Test {
 protected:
  // Installed before Start creates the controller, so everything the test does runs on virtual
  // time.
  void SetUp() override { platform::SetClock(&clock_); }
  // The order matters: the handle closes while its controller still exists, and the clock is taken
  // out last, before the fixture destroys clock_ and would leave the platform layer with a
  // dangling pointer.
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    controller_.reset();
    platform::SetClock(nullptr);
  }

  // Registration has to come before Reopen, since opening the path needs a registered device.
  void Start(ControllerSettings settings = {}) {
    controller_ = std::make_unique<InProcessController>(std::move(settings));
    controller_->Register(QUENTRAL_DEVICE_NAME);
    Reopen();
  }
  // Closes the old handle first, which also detaches its target, so ids from before the call are
  // no longer usable. A failed assertion leaves only this function, not the calling test.
  void Reopen() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = CreateFileA(QUENTRAL_DEVICE_PATH, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }

  // Folds the BOOL result and GetLastError into one code. The last error is read only after a
  // failure, because a successful call need not reset it.
  DWORD Request(DWORD code, const void* in, DWORD in_size, void* out = nullptr, DWORD out_size = 0,
                DWORD* returned = nullptr) {
    DWORD count = 0;
    BOOL ok = DeviceIoControl(handle_, code, const_cast<void*>(in), in_size, out, out_size, &count, nullptr);
    if (returned) *returned = count;
    return ok ? ERROR_SUCCESS : GetLastError();
  }

  // Expects success, so a test that wants a refusal calls Request directly. After a failure the id
  // is normally still 0.
  uint32_t Attach(uint32_t rate, uint8_t parity = 0, uint8_t flow = 0) {
    const TargetDescriptor d = Descriptor(rate, parity, flow);
    uint32_t id = 0;
    DWORD returned = 0;
    EXPECT_EQ(Request(IOCTL_ADD_TARGET, &d, sizeof(d), &id, sizeof(id), &returned), ERROR_SUCCESS);
    EXPECT_EQ(returned, sizeof(id));
    return id;
  }
  DWORD Detach(uint32_t id) { return Request(IOCTL_REMOVE_TARGET, &id, sizeof(id)); }

  // Sends only the header and the bytes in use, not the whole structure. The packet must fit
  // packet_bytes, as the copy does not check its length.
  DWORD Send(uint32_t id, const Bytes& packet) {
    CommandRequest r{};
    r.target_id = id;
    r.packet_length = static_cast<uint32_t>(packet.size());
    std::memcpy(r.packet_bytes, packet.data(), packet.size());
    return Request(IOCTL_SEND_HCI_COMMAND, &r, static_cast<DWORD>(COMMAND_REQUEST_HEADER_SIZE + packet.size()));
  }

  // A timeout is a success with zero bytes returned, so an empty result means that no event came.
  // The default size of 6 holds exactly one reset answer.
  Bytes Read(uint32_t id, uint32_t timeout_ms, DWORD size = 6) {
    EventRequest r{id, timeout_ms};
    Bytes out(size);
    DWORD returned = 0;
    EXPECT_EQ(Request(IOCTL_GET_HCI_EVENT, &r, sizeof(r), out.data(), size, &returned), ERROR_SUCCESS);
    out.resize(returned);
    return out;
  }

  platform::VirtualClock clock_;
  std::unique_ptr<InProcessController> controller_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(InProcessDriver, AnswersAResetAtOnceAndTimesOutOnTheVirtualClock) {
  Start();
  const uint32_t id = Attach(115200);
  ASSERT_EQ(Send(id, kReset), ERROR_SUCCESS);
  EXPECT_EQ(Read(id, 2000), kResetComplete);
  EXPECT_EQ(clock_.NowMillis(), 0u);
  // The only answer was taken by the first read, so this one uses up its whole timeout and moves
  // the clock from 0 to 2000. The read with timeout 0 then polls without moving it.
  EXPECT_TRUE(Read(id, 2000).empty());
  EXPECT_EQ(clock_.NowMillis(), 2000u);
  EXPECT_TRUE(Read(id, 0).empty());
  EXPECT_EQ(clock_.NowMillis(), 2000u);
}

TEST_F(InProcessDriver, ReadWaitsOnTheClockForASlowAnswer) {
  ControllerSettings s;
  s.faults.slow_ms = 30;
  Start(s);
  const uint32_t id = Attach(115200);
  Send(id, kReset);
  // The answer is due at 30 ms, so a 20 ms read comes back empty at 20. The next read waits only
  // the remaining 10 ms, not its full 2000.
  EXPECT_TRUE(Read(id, 20).empty());
  EXPECT_EQ(clock_.NowMillis(), 20u);
  EXPECT_EQ(Read(id, 2000), kResetComplete);
  EXPECT_EQ(clock_.NowMillis(), 30u);
}

TEST_F(InProcessDriver, EventsAreCutToTheOutputSize) {
  Start();
  const uint32_t id = Attach(115200);
  Send(id, kReset);
  EXPECT_THAT(Read(id, 0, 3), ElementsAre(0x0E, 0x04, 0x01));
}

TEST_F(InProcessDriver, HostAtAnotherRateOrParityGetsNothing) {
  Start();
  uint32_t id = Attach(57600);
  Send(id, kReset);
  EXPECT_TRUE(Read(id, 2000).empty());
  Detach(id);
  id = Attach(115200, /*parity=*/2);
  Send(id, kReset);
  EXPECT_TRUE(Read(id, 2000).empty());
  EXPECT_TRUE(controller_->report().commands.empty());
  // Both resets reach the controller, 2 x 4 bytes with their type bytes, but neither is recognised
  // as a command.
  EXPECT_EQ(controller_->report().bytes_received, 8u);
}

TEST_F(InProcessDriver, OneTargetAtATimeAndItsEventsGoWithIt) {
  Start();
  const uint32_t id = Attach(115200);
  TargetDescriptor d = Descriptor(115200);
  uint32_t second = 0;
  DWORD returned = 0;
  // The refused request must not disturb the first target, which goes on to accept a command and a
  // detach below.
  EXPECT_EQ(Request(IOCTL_ADD_TARGET, &d, sizeof(d), &second, sizeof(second), &returned), ERROR_BUSY);

  Send(id, kReset);
  EXPECT_EQ(Detach(id), ERROR_SUCCESS);
  EXPECT_EQ(Detach(id), ERROR_INVALID_PARAMETER);
  const uint32_t next = Attach(115200);
  // Ids are not reused straight away, so a stale id cannot address the new target, as the last
  // check shows.
  EXPECT_NE(next, id);
  EXPECT_TRUE(Read(next, 0).empty());  // the answer went to the detached target
  EXPECT_EQ(Send(id, kReset), ERROR_INVALID_PARAMETER);
}

TEST_F(InProcessDriver, StateSurvivesClosingAndReopeningTheDevice) {
  Start();
  uint32_t id = Attach(115200);
  // Three commands make a minimal download: 0xFC2E enters download mode, 0xFC4C writes one byte,
  // 0x11, at address 0x00080000, and 0xFC4E launches at the same address.
  Send(id, {0x2E, 0xFC, 0x00});
  Send(id, {0x4C, 0xFC, 0x05, 0x00, 0x00, 0x08, 0x00, 0x11});
  Send(id, {0x4E, 0xFC, 0x04, 0x00, 0x00, 0x08, 0x00});
  Reopen();  // closing the handle detached its target
  EXPECT_FALSE(controller_->target_attached());
  id = Attach(115200);
  Send(id, kReset);
  EXPECT_EQ(Read(id, 0), kResetComplete);
  const Report r = controller_->report();
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.write_records, 1u);
  // One open comes from Start and one from the explicit Reopen.
  EXPECT_EQ(controller_->counts().opens, 2);
}

TEST_F(InProcessDriver, RequestsOfTheWrongSizeAreRefused) {
  Start();
  const uint32_t id = Attach(115200);
  TargetDescriptor d = Descriptor(115200);
  uint32_t out = 0;
  // A target is already attached, yet the answer is not ERROR_BUSY: the size is checked first.
  EXPECT_EQ(Request(IOCTL_ADD_TARGET, &d, sizeof(d) - 1, &out, sizeof(out)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Request(IOCTL_REMOVE_TARGET, &id, 3), ERROR_INVALID_PARAMETER);
  EventRequest e{id, 0};
  uint8_t buffer[6];
  EXPECT_EQ(Request(IOCTL_GET_HCI_EVENT, &e, sizeof(e) - 1, buffer, sizeof(buffer)), ERROR_INVALID_PARAMETER);

  CommandRequest c{};
  c.target_id = id;
  c.packet_length = 3;
  std::memcpy(c.packet_bytes, kReset.data(), 3);
  // packet_length says 3, but the input ends after two packet bytes.
  EXPECT_EQ(Request(IOCTL_SEND_HCI_COMMAND, &c, COMMAND_REQUEST_HEADER_SIZE + 2), ERROR_INVALID_PARAMETER);
  c.packet_bytes[2] = 1;  // declares a parameter that is not there
  EXPECT_EQ(Request(IOCTL_SEND_HCI_COMMAND, &c, COMMAND_REQUEST_HEADER_SIZE + 3), ERROR_INVALID_PARAMETER);
  // This request takes no input at all, so even a valid id is refused.
  EXPECT_EQ(Request(IOCTL_BRINGUP_BEGIN, &id, sizeof(id)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Request(IOCTL_BRINGUP_BEGIN, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(Request(0x221C08, nullptr, 0), ERROR_INVALID_FUNCTION);
  // None of the refused packets got as far as the controller.
  EXPECT_TRUE(controller_->report().commands.empty());
}

TEST_F(InProcessDriver, ThePortNameMustBeTerminated) {
  Start();
  TargetDescriptor d = Descriptor(115200);
  // Fills the whole array, leaving no terminating zero inside it.
  std::memset(d.port_name, 'C', sizeof(d.port_name));
  uint32_t out = 0;
  EXPECT_EQ(Request(IOCTL_ADD_TARGET, &d, sizeof(d), &out, sizeof(out)), ERROR_INVALID_PARAMETER);
}

TEST_F(InProcessDriver, AHungUpLineFailsTheRequests) {
  ControllerSettings s;
  // Exactly one reset with its type byte, so the first send still succeeds and the line is down
  // for the second.
  s.faults.hangup_after_bytes = 4;
  Start(s);
  const uint32_t id = Attach(115200);
  EXPECT_EQ(Send(id, kReset), ERROR_SUCCESS);
  EXPECT_EQ(Send(id, kReset), ERROR_DEVICE_NOT_CONNECTED);
  EventRequest e{id, 0};
  uint8_t buffer[6];
  // A dead line gives an error here, where a quiet one would give success with no bytes.
  EXPECT_EQ(Request(IOCTL_GET_HCI_EVENT, &e, sizeof(e), buffer, sizeof(buffer)), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(InProcessDriver, FlowControlHoldsTheSenderOnTheClock) {
  ControllerSettings s;
  // Room for two resets of four bytes. With 10 ms spent on each command, five sent in a row
  // overrun the buffer unless the sender is held back.
  s.rx_buffer = 8;
  s.faults.slow_ms = 10;
  Start(s);
  const uint32_t id = Attach(115200, 0, /*flow=*/1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send(id, kReset), ERROR_SUCCESS);
  EXPECT_GT(clock_.NowMillis(), 0u);  // the sender waited for room
  EXPECT_EQ(controller_->report().commands.size(), 5u);
  EXPECT_EQ(controller_->report().bytes_dropped, 0u);
}

}  // namespace
}  // namespace emulator
