/*
 * Drives the client's attach, detach, send, read, rate change and bracket calls against the
 * scripted driver. Checks cover both sides: the bytes the driver recorded, and the return values,
 * trace lines and saved settings the caller sees. ClientTest opens the device first, which makes
 * no request, so a test starts with an empty record and nothing attached. A planned failure names
 * its request by position, so a call added before it shifts the plan. ContractTest needs no driver
 * and pins control codes and record offsets.
 */
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/system_fixture.h"
#include "transport/client.h"

namespace krt_test {
namespace {

using ::testing::ElementsAre;

// Parity and stop bits stay 0, which the trace shows as N and 1, and flow control is on: Link(3,
// 115200) prints as "COM3 115200 8,N,1,Yes".
TransportConfig Link(uint8_t port, uint32_t rate) {
  TransportConfig c{};
  c.port_number = port;
  c.baud_rate = rate;
  c.byte_size = 8;
  c.use_flow_control = 1;
  return c;
}

class ClientTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    OpenDevice();
  }
};

// flow is the 32-bit setting and flow_byte what must reach the driver, its low byte: 0x100 arrives
// as 0 and prints No, 0xFF arrives as 0xFF and prints Yes.
struct DescriptorCase {
  const char* name;
  uint8_t port;
  uint8_t byte_size, parity, stop_bits;
  uint32_t flow;
  const char* port_name;
  uint8_t flow_byte;
  const char* line;
};

TEST_F(ClientTest, AttachSendsTheDescriptorByteForByte) {
  const DescriptorCase cases[] = {
      {"plain", 3, 8, 0, 0, 1, "COM3", 1, "ChangeHostBaudRate - COM3 115200 8,N,1,Yes"},
      {"largest port", 255, 8, 0, 0, 0, "COM255", 0, "ChangeHostBaudRate - COM255 115200 8,N,1,No"},
      {"port zero", 0, 7, 0, 0, 0, "COM0", 0, "ChangeHostBaudRate - COM0 115200 7,N,1,No"},
      {"flow control low byte only", 1, 8, 0, 0, 0x100, "COM1", 0, "ChangeHostBaudRate - COM1 115200 8,N,1,No"},
      {"codes shown as ??", 4, 8, 2, 2, 0xFF, "COM4", 0xFF, "ChangeHostBaudRate - COM4 115200 8,??,??,Yes"},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTrace();
    TransportConfig link = Link(c.port, 115200);
    link.byte_size = c.byte_size;
    link.parity = c.parity;
    link.stop_bits = c.stop_bits;
    link.use_flow_control = c.flow;
    uint32_t id = 0;
    ASSERT_EQ(AddTarget(link, &id), 1);
    // This refers into the driver's growing record, so it must not be used once RemoveTarget below
    // has added a request.
    const Request& attach = driver().requests().back();
    // 10 bytes of port name, 4 of rate, then one each for byte size, parity, stop bits and flow
    // control.
    ASSERT_EQ(attach.input.size(), 18u);
    EXPECT_STREQ(reinterpret_cast<const char*>(attach.input.data()), c.port_name);
    EXPECT_EQ(attach.input[10] | attach.input[11] << 8 | attach.input[12] << 16 | attach.input[13] << 24, 115200);
    EXPECT_EQ(attach.input[14], c.byte_size);
    EXPECT_EQ(attach.input[15], c.parity);
    EXPECT_EQ(attach.input[16], c.stop_bits);
    EXPECT_EQ(attach.input[17], c.flow_byte);
    EXPECT_THAT(trace(), ElementsAre(c.line));
    // Two bytes are enough to compare, as the scripted driver's identifiers start at 0x51 and rise
    // by one.
    EXPECT_EQ(id, attach.output[0] | attach.output[1] << 8);
    RemoveTarget(id);
  }
}

TEST_F(ClientTest, AttachWithAWrongByteCountFails) {
  for (DWORD count : {0u, 2u}) {
    SCOPED_TRACE(count);
    ClearTrace();
    // Each pass makes one attach, so count 0 is planned for attach 0 and count 2 for attach 1. A
    // count other than 4 must fail the call although the request itself succeeded.
    driver().ReturnCount(IOCTL_ADD_TARGET, static_cast<int>(count == 0 ? 0 : 1), count);
    uint32_t id = 0xDEAD;
    EXPECT_EQ(AddTarget(Link(3, 115200), &id), 0);
    EXPECT_THAT(trace(), ElementsAre("Failed AddTarget - COM3 115200 8,N,1,Yes"));
    RemoveTarget(id);  // the driver did attach; a test driver must not stay attached for the next case
  }
}

// The settings are saved even when the attach fails, as a later rate change starts from them. The
// identifier is set to 0, so the caller's old value cannot be mistaken for a target.
TEST_F(ClientTest, AFailedAttachStillRecordsTheSettingsAndNamesNoTarget) {
  driver().FailRequest(IOCTL_ADD_TARGET, 0, ERROR_GEN_FAILURE);
  TransportConfig link = Link(9, 57600);
  link.final_baud_rate = 921600;
  link.start_baud_rate = 106338;
  std::strcpy(link.download_file_name, "/tmp/file.bin");
  uint32_t id = 0xDEAD;
  EXPECT_EQ(AddTarget(link, &id), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(std::memcmp(&last_target_cfg, &link, sizeof(link)), 0);
  EXPECT_THAT(trace(), ElementsAre("The driver refused the attach: error 31 (the device failed the request)", "Failed AddTarget - COM9 57600 8,N,1,Yes"));
}

TEST_F(ClientTest, NothingIsSentWhileTheDeviceIsNotOpen) {
  CloseHandle(device_handle);
  // Marks the handle as closed, both for the client calls below and for TearDown, which would
  // otherwise close it again.
  device_handle = INVALID_HANDLE_VALUE;
  const size_t before = driver().requests().size();
  uint32_t id = 0x77;
  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t packet[3] = {0x03, 0x0C, 0x00};
  EXPECT_EQ(AddTarget(Link(3, 115200), &id), 0);
  // Without a device the call returns before it touches anything: the identifier keeps its value,
  // unlike after a refused attach, and the saved settings stay at their start value.
  EXPECT_EQ(id, 0x77u);
  EXPECT_EQ(last_target_cfg.port_number, 0);
  RemoveTarget(id);
  EXPECT_EQ(SendCommandPacket(id, packet, sizeof(packet)), 0);
  EXPECT_EQ(GetHCIEvent(id, buffer, sizeof(buffer), 0), 0);
  // The buffer's first byte is still the 1 it began with, so the read wrote nothing into it.
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(driver().requests().size(), before);
  EXPECT_TRUE(trace().empty());
}

TEST_F(ClientTest, SendCarriesTheHeaderThenThePacket) {
  uint32_t id = 0;
  ASSERT_EQ(AddTarget(Link(3, 115200), &id), 1);
  std::vector<uint8_t> packet(MAX_COMMAND_PACKET);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  packet[0] = 0x99;  // an opcode nobody answers specially
  ASSERT_EQ(SendCommandPacket(id, packet.data(), MAX_COMMAND_PACKET), 1);
  const Request& send = driver().requests().back();
  // The 8-byte header plus the largest packet, which is therefore 292 bytes.
  ASSERT_EQ(send.input.size(), 300u);
  EXPECT_EQ(send.Target(), id);
  EXPECT_EQ(send.input[4] | send.input[5] << 8, MAX_COMMAND_PACKET);
  EXPECT_EQ(send.Packet(), packet);

  const size_t before = driver().requests().size();
  packet.push_back(0);
  // One byte over the limit is refused by the client itself, so the driver's record does not grow.
  EXPECT_EQ(SendCommandPacket(id, packet.data(), MAX_COMMAND_PACKET + 1), 0);
  EXPECT_EQ(driver().requests().size(), before);

  // Position 1, because the oversized send above never became a request.
  driver().FailRequest(IOCTL_SEND_HCI_COMMAND, 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(SendCommandPacket(id, packet.data(), 3), 0);
  EXPECT_EQ(trace().size(), 1u);  // the attach line only: a refused send writes none
}

TEST_F(ClientTest, EventReads) {
  uint32_t id = 0;
  ASSERT_EQ(AddTarget(Link(3, 115200), &id), 1);
  ClearTrace();
  uint8_t buffer[80];
  std::memset(buffer, 0xAA, sizeof(buffer));

  // No event waiting, timeout 0.
  EXPECT_EQ(GetHCIEvent(id, buffer, sizeof(buffer), 0), 0);
  // A failed read reports the system error code, its words and a hang-up as such.
  driver().FailRequest(IOCTL_GET_HCI_EVENT, 1, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(GetHCIEvent(id, buffer, sizeof(buffer), 2000), 0);
  // Both outcomes return 0, and only the trace tells a timeout from a failed read.
  EXPECT_THAT(trace(), ElementsAre("GetHCIEvent: Timeout waiting for HCIEvent",
                                   "Error in GetHCIEvent:1167 (the device is not connected), a hang-up"));
  EXPECT_EQ(buffer[0], 0xAA);

  // Six bytes into an 80-byte buffer change only the first six.
  driver().QueueEvent({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
  EXPECT_EQ(GetHCIEvent(id, buffer, sizeof(buffer), 2000), 6);
  EXPECT_EQ(buffer[5], 0x00);
  EXPECT_EQ(buffer[6], 0xAA);
  EXPECT_EQ(buffer[79], 0xAA);

  // An event longer than the size offered is cut to it.
  driver().QueueEvent({0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0x42, 0x43});
  EXPECT_EQ(GetHCIEvent(id, buffer, 6, 2000), 6);
  // The size offered is passed on, so it is the driver that cuts the event.
  EXPECT_EQ(driver().requests().back().out_size, 6u);

  // Sizes above the room are refused without a request.
  const size_t before = driver().requests().size();
  std::vector<uint8_t> big(400);
  EXPECT_EQ(GetHCIEvent(id, big.data(), EVENT_ROOM + 1, 0), 0);
  EXPECT_EQ(driver().requests().size(), before);
  // Still the two lines from the timeout and the failure: reads that succeed and sizes that are
  // refused write nothing.
  EXPECT_EQ(trace().size(), 2u);
}

TEST_F(ClientTest, ATimedOutReadWaitsItsTimeout) {
  uint32_t id = 0;
  ASSERT_EQ(AddTarget(Link(3, 115200), &id), 1);
  uint8_t buffer[6];
  const uint64_t start = clock_.NowMillis();
  EXPECT_EQ(GetHCIEvent(id, buffer, sizeof(buffer), 2000), 0);
  // The time is virtual: the driver moves the clock to the read's deadline, so the test itself
  // does not wait.
  EXPECT_EQ(clock_.NowMillis() - start, 2000u);
}

// ChangeHostBaudRate gets only the identifier and the new rate. Port, byte size and flow control
// must come from the settings that the last attach saved, which is why the new line still says
// COM3 and 8,N,1,Yes.
TEST_F(ClientTest, RateChangeDetachesAndAttachesWithTheLastSettings) {
  uint32_t id = 0;
  ASSERT_EQ(AddTarget(Link(3, 115200), &id), 1);
  const uint32_t first = id;
  ClearTrace();
  EXPECT_EQ(ChangeHostBaudRate(&id, 921600), 1);
  EXPECT_THAT(trace(), ElementsAre("ChangeHostBaudRate - (921600)", "ChangeHostBaudRate - COM3 921600 8,N,1,Yes"));
  const auto& r = driver().requests();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[r.size() - 2].code, static_cast<DWORD>(IOCTL_REMOVE_TARGET));
  // The detach must carry the old identifier; the new one exists only after the attach that
  // follows.
  EXPECT_EQ(r[r.size() - 2].Target(), first);
  EXPECT_EQ(r.back().Rate(), 921600u);
  EXPECT_NE(id, first);
  EXPECT_EQ(last_target_cfg.baud_rate, 921600u);
}

TEST_F(ClientTest, AFailedRateChangeWritesThreeLinesAndLeavesNothingAttached) {
  uint32_t id = 0;
  ASSERT_EQ(AddTarget(Link(3, 115200), &id), 1);
  ClearTrace();
  // Attach 0 is the one above, so 1 is the attach inside the rate change, made after the old
  // target is gone.
  driver().FailRequest(IOCTL_ADD_TARGET, 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(ChangeHostBaudRate(&id, 921600), 0);
  EXPECT_THAT(trace(), ElementsAre("ChangeHostBaudRate - (921600)", "The driver refused the attach: error 31 (the device failed the request)",
                                   "Failed AddTarget - COM3 921600 8,N,1,Yes", "ChangeHostBaudRate(921600) failed"));
  EXPECT_FALSE(driver().attached());
  EXPECT_EQ(last_target_cfg.baud_rate, 921600u);
}

// The scripted driver rejects a bracket request that has an input or an output size, and a request
// after the end would be a violation.
TEST_F(ClientTest, BracketRequestsCarryNoBuffers) {
  BeginBringUp();
  EndBringUp();
  const auto& r = driver().requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].code, static_cast<DWORD>(IOCTL_BRINGUP_BEGIN));
  EXPECT_EQ(r[1].code, static_cast<DWORD>(IOCTL_BRINGUP_END));
  EXPECT_TRUE(r[0].input.empty());
  EXPECT_EQ(r[0].out_size, 0u);
  EXPECT_TRUE(driver().violations().empty());
}

// In the Windows layout of control codes the function number starts at bit 2, so neighbours are 4
// apart: 0x221C00 is function 0x700 and 0x221C04 is 0x701. The offsets hold only while the
// descriptor is packed, since the rate at 10 is not 4-byte aligned.
TEST(ContractTest, ControlCodesAndRecordLayout) {
  EXPECT_EQ(IOCTL_ADD_TARGET, 0x221C00);
  EXPECT_EQ(IOCTL_REMOVE_TARGET, 0x221C04);
  EXPECT_EQ(IOCTL_SEND_HCI_COMMAND, 0x221C0C);
  EXPECT_EQ(IOCTL_GET_HCI_EVENT, 0x221C14);
  EXPECT_EQ(IOCTL_BRINGUP_BEGIN, 0x221C38);
  EXPECT_EQ(IOCTL_BRINGUP_END, 0x221C3C);
  EXPECT_EQ(offsetof(TargetDescriptor, baud_rate), 10u);
  EXPECT_EQ(offsetof(TargetDescriptor, byte_size), 14u);
  EXPECT_EQ(offsetof(TargetDescriptor, parity), 15u);
  EXPECT_EQ(offsetof(TargetDescriptor, stop_bits), 16u);
  EXPECT_EQ(offsetof(TargetDescriptor, flow_control), 17u);
  EXPECT_EQ(offsetof(CommandRequest, packet_bytes), 8u);
}

}  // namespace
}  // namespace krt_test
