/*
 * Feeds HCI command packets to an in-memory controller model and checks the events it sends back,
 * the moments they leave and the report it keeps. Time is a plain number of microseconds passed
 * into each call, so nothing sleeps and each result is exact. A packet goes in through HostSends
 * with the host's line settings and a time; its answer waits in the model until TakeDepartedBy is
 * called with a time at or after its departure. The tests run from the command sequence of a
 * download, through line rate, framing, pacing and buffering, to injected faults and the JSON form
 * of the report. Short tests go through Bench, while those that depend on departure times drive
 * the model directly.
 */
#include "emulator/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "emulator/download_image.h"
#include "transport/hci.h"

namespace emulator {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// The empty braces leave the framing at its default, 8N1, and the final false means the host does
// not use RTS/CTS flow control.
const HostLine kHost115200{{115200, {}}, false};

// Takes the packet by value, so putting the H4 type byte in front leaves the shared constants
// below unchanged.
Bytes H4(Bytes packet) {
  packet.insert(packet.begin(), H4_COMMAND);
  return packet;
}

// Commands are stored without the H4 byte: a little-endian opcode, a parameter length, then the
// parameters. 0x03, 0x0C is opcode 0x0C03.
const Bytes kReset = {0x03, 0x0C, 0x00};
const Bytes kMinidriver = {0x2E, 0xFC, 0x00};
// Six parameter bytes: the load address 0x00080000, low byte first, and two data bytes.
const Bytes kWrite = {0x4C, 0xFC, 0x06, 0x00, 0x00, 0x08, 0x00, 0xAA, 0xBB};
const Bytes kLaunch = {0x4E, 0xFC, 0x04, 0x00, 0x00, 0x08, 0x00};

// The rate follows two zero bytes, low byte first: 921600 is 0x000E1000 and goes out as 00 10 0E
// 00.
Bytes RateCommand(uint32_t rate) {
  return {0x18, 0xFC, 0x06, 0x00, 0x00, static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
          static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24)};
}

// Builds the whole Command Complete event as it appears on the wire: H4 type, event code 0x0E,
// length 4, one command credit, opcode low byte first, status. The status comes last, so a test
// can read it with back().
Bytes Complete(uint16_t opcode, uint8_t status) {
  return {H4_EVENT, 0x0E, 0x04, 0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), status};
}

// Drives a model at one instant and collects what it answers.
struct Bench {
  // The model starts at time 0, the same instant at which now begins.
  explicit Bench(ControllerSettings s = {}) : model(std::move(s), 0) {}

  // Returns whatever has left by now, not just the answer to this packet. An empty result can mean
  // the packet was not heard, was not answered, or has an answer still waiting for a later time.
  std::vector<Bytes> Send(const Bytes& packet, const HostLine& host = kHost115200) {
    model.HostSends(H4(packet), host, now);
    return Events();
  }
  // Taking emissions removes them from the model, so a second call at the same instant gives only
  // what was queued in between.
  std::vector<Bytes> Events() {
    std::vector<Bytes> out;
    for (Emission& e : model.TakeDepartedBy(now)) out.push_back(e.wire);
    return out;
  }
  VirtualController model;
  // Microseconds since the model started. Tests move it by hand; left at 0, Send sees just those
  // answers that leave at once.
  uint64_t now = 0;
};

TEST(ControllerModel, AnswersEachCommandOfTheBringUp) {
  Bench bench;
  EXPECT_THAT(bench.Send(kReset), ElementsAre(Complete(HCI_OP_RESET, 0)));
  EXPECT_THAT(bench.Send(kMinidriver), ElementsAre(Complete(HCI_OP_DOWNLOAD_MINIDRIVER, 0)));
  // Checked here because the launch further down closes download mode again.
  EXPECT_TRUE(bench.model.ReportAt(0).download_mode);
  EXPECT_THAT(bench.Send(kWrite), ElementsAre(Complete(HCI_OP_VS_WRITE_RAM, 0)));
  EXPECT_THAT(bench.Send(kLaunch), ElementsAre(Complete(HCI_OP_VS_LAUNCH_RAM, 0)));
  EXPECT_THAT(bench.Send(RateCommand(921600)), ElementsAre(Complete(HCI_OP_VS_UPDATE_UART_BAUD_RATE, 0)));

  const Report r = bench.model.ReportAt(0);
  EXPECT_TRUE(r.loaded);
  EXPECT_FALSE(r.download_mode);
  EXPECT_EQ(r.write_records, 1u);
  // The count covers the four address bytes as well as the two data bytes, and the checksum below
  // runs over the same six.
  EXPECT_EQ(r.write_bytes, 6u);
  EXPECT_EQ(r.image_checksum, Crc32(Bytes{0x00, 0x00, 0x08, 0x00, 0xAA, 0xBB}));
  EXPECT_EQ(r.launch_address, 0x00080000u);
  EXPECT_EQ(r.line.rate, 921600u);
  EXPECT_THAT(r.commands, ElementsAre(0x0C03, 0xFC2E, 0xFC4C, 0xFC4E, 0xFC18));
  // Each term is one command including its H4 byte, 36 bytes in all.
  EXPECT_EQ(r.bytes_received, 4u + 4u + 10u + 8u + 10u);
}

TEST(ControllerModel, RefusesRecordsOutsideDownloadMode) {
  Bench bench;
  EXPECT_THAT(bench.Send(kWrite), ElementsAre(Complete(HCI_OP_VS_WRITE_RAM, HCI_STATUS_COMMAND_DISALLOWED)));
  EXPECT_THAT(bench.Send(kLaunch), ElementsAre(Complete(HCI_OP_VS_LAUNCH_RAM, HCI_STATUS_COMMAND_DISALLOWED)));
  const Report r = bench.model.ReportAt(0);
  EXPECT_EQ(r.write_records, 0u);
  EXPECT_FALSE(r.loaded);
}

// Two separate refusals: a launch in download mode with no record written is disallowed, and once
// a record exists, a launch with two parameter bytes instead of a four-byte address has invalid
// parameters.
TEST(ControllerModel, LaunchWithoutRecordsOrAddressIsRefused) {
  Bench bench;
  bench.Send(kMinidriver);
  EXPECT_THAT(bench.Send(kLaunch), ElementsAre(Complete(HCI_OP_VS_LAUNCH_RAM, HCI_STATUS_COMMAND_DISALLOWED)));
  bench.Send(kWrite);
  EXPECT_THAT(bench.Send({0x4E, 0xFC, 0x02, 0x00, 0x00}),
              ElementsAre(Complete(HCI_OP_VS_LAUNCH_RAM, HCI_STATUS_INVALID_PARAMETERS)));
  EXPECT_FALSE(bench.model.ReportAt(0).loaded);
}

TEST(ControllerModel, UnknownOpcodeAnswersUnknownCommand) {
  Bench bench;
  EXPECT_THAT(bench.Send({0x01, 0x10, 0x00}), ElementsAre(Complete(0x1001, HCI_STATUS_UNKNOWN_COMMAND)));
}

TEST(ControllerModel, ResetClosesDownloadModeButKeepsTheImage) {
  Bench bench;
  bench.Send(kMinidriver);
  bench.Send(kWrite);
  bench.Send(kLaunch);
  // Opening download mode a second time clears the record count, while loaded still stands from
  // the earlier launch.
  bench.Send(kMinidriver);
  bench.Send(kReset);
  const Report r = bench.model.ReportAt(0);
  EXPECT_TRUE(r.loaded);
  EXPECT_FALSE(r.download_mode);
  EXPECT_EQ(r.write_records, 0u);  // a new download starts a new image
}

// 0x55 is not a packet type, so it is skipped while the model waits for a packet to begin. The
// first reset is then cut after its opcode's low byte, and the parser has to keep that partial
// packet until the next call completes it.
TEST(ControllerModel, PacketSplitAcrossWritesAndStrayBytesBetweenPackets) {
  Bench bench;
  bench.model.HostSends(Bytes{0x55, 0x01, 0x03}, kHost115200, 0);
  EXPECT_TRUE(bench.Events().empty());
  bench.model.HostSends(Bytes{0x0C, 0x00, 0x01, 0x03, 0x0C, 0x00}, kHost115200, 0);
  EXPECT_THAT(bench.Events(), ElementsAre(Complete(HCI_OP_RESET, 0), Complete(HCI_OP_RESET, 0)));
}

TEST(ControllerModel, RecordsOfTheGeneratedImageAddUpToItsChecksum) {
  Bench bench;
  bench.Send(kMinidriver);
  const Bytes image = MakeDownloadImage(1000);
  Bytes expected_params;
  // Walks the image record by record. The byte at offset + 2 is the parameter length, so each step
  // is the header plus that many bytes; this relies on the image being a gapless run of complete
  // commands.
  for (size_t offset = 0; offset < image.size(); offset += HCI_COMMAND_HEADER_SIZE + image[offset + 2]) {
    const Bytes record(image.begin() + static_cast<long>(offset),
                       image.begin() + static_cast<long>(offset + HCI_COMMAND_HEADER_SIZE + image[offset + 2]));
    // Write records alone feed the expected checksum. The launch record at the end also carries an
    // address, but it is not part of the image.
    if (record[0] == 0x4C) expected_params.insert(expected_params.end(), record.begin() + 3, record.end());
    // at(0) throws if the record got no answer, so a silent model fails here rather than reading
    // past an empty vector.
    EXPECT_EQ(bench.Send(record).at(0).back(), HCI_STATUS_SUCCESS);
  }
  const Report r = bench.model.ReportAt(0);
  EXPECT_EQ(r.image_checksum, Crc32(expected_params));
  EXPECT_EQ(r.write_bytes, expected_params.size());
  EXPECT_EQ(r.launch_address, kImageLoadAddress);
  EXPECT_TRUE(r.loaded);
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  // The CRC must cover the nine characters without a terminating null, hence the span built from
  // size().
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xCBF43926u);
}

// --- the line -------------------------------------------------------------

struct MismatchCase {
  // Also becomes the suffix of the generated test name, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  LineSettings host;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MismatchCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class LineMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(LineMismatch, HearsNoiseAndAnswersNothing) {
  Bench bench;
  EXPECT_TRUE(bench.Send(kReset, HostLine{GetParam().host, false}).empty());
  const Report r = bench.model.ReportAt(0);
  EXPECT_TRUE(r.commands.empty());
  // Bytes that arrive with the wrong settings are still counted, though no command comes out of
  // them.
  EXPECT_EQ(r.bytes_received, 4u);
  // The same controller hears a host with its own settings.
  EXPECT_THAT(bench.Send(kReset), ElementsAre(Complete(HCI_OP_RESET, 0)));
}

// Each case differs from the controller's 115200 8N1 in exactly one setting, so a failure points
// at the comparison of that setting.
INSTANTIATE_TEST_SUITE_P(
    Settings, LineMismatch,
    ::testing::Values(MismatchCase{"rate", {57600, {}}},
                      MismatchCase{"parity", {115200, {8, Parity::kEven, StopBits::kOne}}},
                      MismatchCase{"stop_bits", {115200, {8, Parity::kNone, StopBits::kTwo}}},
                      MismatchCase{"byte_size", {115200, {7, Parity::kNone, StopBits::kOne}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ControllerLine, FramingOtherThan8N1MustBeMatched) {
  ControllerSettings s;
  s.framing = {7, Parity::kEven, StopBits::kTwo};
  Bench bench(s);
  EXPECT_TRUE(bench.Send(kReset).empty());
  EXPECT_THAT(bench.Send(kReset, HostLine{{115200, s.framing}, false}), ElementsAre(Complete(HCI_OP_RESET, 0)));
}

TEST(ControllerLine, RateChangeTakesEffectOnlyAfterTheAnswerHasLeft) {
  ControllerSettings s;
  s.pace = true;
  VirtualController model(s, 0);
  model.HostSends(H4(RateCommand(921600)), kHost115200, 0);
  // 100 bits in take 868.06 µs and 70 bits out take 607.6 µs; each is rounded up, giving 869 + 608
  // = 1477.
  const uint64_t left = *model.NextDeparture();
  // The answer goes at the old rate: ten bytes in, seven bytes out at 8N1.
  EXPECT_EQ(left, WireTimeMicros(10, kHost115200.line) + WireTimeMicros(7, kHost115200.line));
  EXPECT_EQ(model.LineAt(left - 1).rate, 115200u);
  EXPECT_EQ(model.LineAt(left).rate, 921600u);

  const std::vector<Emission> answer = model.TakeDepartedBy(left);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].line.rate, 115200u);

  // A host already at the new rate is heard only from then on.
  const HostLine fast{{921600, {}}, false};
  VirtualController early(s, 0);
  early.HostSends(H4(RateCommand(921600)), kHost115200, 0);
  // At 1 µs the controller is still on 115200, so this reset at 921600 is lost; it is not kept for
  // the moment the rate changes.
  early.HostSends(H4(kReset), fast, 1);
  early.TakeDepartedBy(left);
  EXPECT_THAT(early.ReportAt(left).commands, ElementsAre(0xFC18));
  early.HostSends(H4(kReset), fast, left);
  EXPECT_THAT(early.ReportAt(left).commands, ElementsAre(0xFC18, 0x0C03));
}

TEST(ControllerLine, LaunchMovesToThePostLaunchRateAfterItsAnswer) {
  ControllerSettings s;
  s.start_rate = 106338;
  s.post_launch_rate = DefaultPostLaunchRate(s.start_rate);
  Bench bench(s);
  const HostLine odd{{106338, {}}, false};
  bench.Send(kMinidriver, odd);
  bench.Send(kWrite, odd);
  EXPECT_THAT(bench.Send(kLaunch, odd), ElementsAre(Complete(HCI_OP_VS_LAUNCH_RAM, 0)));
  // The launch answer has left by now, so the old rate is no longer heard. The next line shows
  // that the default rate after launching at 106338 is 115200.
  EXPECT_TRUE(bench.Send(kReset, odd).empty());
  EXPECT_THAT(bench.Send(kReset), ElementsAre(Complete(HCI_OP_RESET, 0)));
  EXPECT_EQ(DefaultPostLaunchRate(57600), 0u);
}

TEST(ControllerLine, PacingAt115200TakesTheWireTimeOfTheBytes) {
  ControllerSettings s;
  s.pace = true;
  VirtualController model(s, 0);
  const Bytes record = MakeDownloadImage(kImageChunk);  // one full write record and the launch
  const size_t write_record = HCI_COMMAND_HEADER_SIZE + 4 + kImageChunk;
  model.HostSends(H4(kMinidriver), kHost115200, 0);
  model.HostSends(H4(Bytes(record.begin(), record.begin() + static_cast<long>(write_record))), kHost115200, 0);
  // Clears anything due at time 0 before the loop starts counting answers.
  model.TakeDepartedBy(0);
  // 4 + 258 bytes in, then the 7-byte answer: 10 bits a byte at 8N1.
  const double expected_us = (4 + 1 + write_record + 7) * 10 / 115200.0 * 1e6;
  std::vector<Emission> events;
  // Jumps from one departure to the next. Two commands were sent, so two answers must be queued;
  // the dereference of NextDeparture depends on that.
  while (events.size() < 2) {
    for (Emission& e : model.TakeDepartedBy(*model.NextDeparture())) events.push_back(std::move(e));
  }
  EXPECT_NEAR(static_cast<double>(events[1].leaves_at), expected_us, expected_us * 0.01);
  // One start bit, eight data bits, parity and two stop bits take 104.17 µs, rounded up to 105.
  EXPECT_EQ(WireTimeMicros(1, {115200, {8, Parity::kEven, StopBits::kTwo}}), 105u);  // 12 bits
}

// The download is timed from the first whole write record to the whole launch
// record, over the bytes in between; a new minidriver command starts afresh.
TEST(ControllerLine, TimesTheDownloadOnItsOwnClock) {
  ControllerSettings s;
  s.pace = true;
  VirtualController model(s, 0);
  const LineSettings line{115200, {}};
  model.HostSends(H4(kMinidriver), kHost115200, 0);
  model.HostSends(H4(kWrite), kHost115200, 0);
  model.HostSends(H4(kWrite), kHost115200, 0);
  const uint64_t stray_at = 1000000;  // a write record refused outside download mode counts for nothing
  model.HostSends(H4(kLaunch), kHost115200, 0);
  model.HostSends(H4(kWrite), kHost115200, stray_at);

  const Report r = model.ReportAt(stray_at);
  const uint64_t first_done = WireTimeMicros(H4(kMinidriver).size() + H4(kWrite).size(), line);
  // Each send rounds its wire time up to the microsecond.
  EXPECT_NEAR(static_cast<double>(r.download_started_us), static_cast<double>(first_done), 2);
  // The clock starts when the first write record is complete, so that record's own bytes are left
  // out: 10 for the second write and 8 for the launch make 18.
  EXPECT_EQ(r.download_timed_bytes, H4(kWrite).size() + H4(kLaunch).size());
  const uint64_t launch_done =
      WireTimeMicros(H4(kMinidriver).size() + 2 * H4(kWrite).size() + H4(kLaunch).size(), line);
  EXPECT_NEAR(static_cast<double>(r.download_done_us), static_cast<double>(launch_done), 4);

  model.HostSends(H4(kMinidriver), kHost115200, stray_at);
  model.HostSends(H4(kWrite), kHost115200, stray_at);
  const Report again = model.ReportAt(stray_at);
  // The new start lies after stray_at by the wire time of the two packets, while the end and the
  // byte count stay zero until another launch.
  EXPECT_GT(again.download_started_us, stray_at);
  EXPECT_EQ(again.download_done_us, 0u);
  EXPECT_EQ(again.download_timed_bytes, 0u);
}

TEST(ControllerLine, FullReceiveBufferDropsWithoutFlowControlAndHoldsWithIt) {
  ControllerSettings s;
  s.rx_buffer = 8;
  s.faults.slow_ms = 10;
  const Bytes three_resets = {0x01, 0x03, 0x0C, 0x00, 0x01, 0x03, 0x0C, 0x00, 0x01, 0x03, 0x0C, 0x00};

  // Each reset takes 10 ms, so the second batch finds the buffer full.
  VirtualController dropping(s, 0);
  // The first batch is larger than the eight-byte buffer, yet nothing is lost; the drops begin
  // with the batch that arrives while these resets are still being worked on.
  dropping.HostSends(three_resets, kHost115200, 0);
  EXPECT_EQ(dropping.ReportAt(0).bytes_dropped, 0u);
  dropping.HostSends(three_resets, kHost115200, 0);
  EXPECT_GT(dropping.ReportAt(0).bytes_dropped, 0u);
  EXPECT_LT(dropping.ReportAt(0).commands.size(), 6u);

  VirtualController holding(s, 0);
  const HostLine rtscts{kHost115200.line, true};
  holding.HostSends(three_resets, rtscts, 0);
  // With flow control HostSends returns a time later than the one passed in, since the host is
  // held back. By that time all six resets have been taken.
  const uint64_t free_at = holding.HostSends(three_resets, rtscts, 0);
  EXPECT_GT(free_at, 0u);
  const Report r = holding.ReportAt(free_at);
  EXPECT_EQ(r.bytes_dropped, 0u);
  EXPECT_EQ(r.commands.size(), 6u);
}

// --- faults ----------------------------------------------------------------

TEST(ControllerFaults, SilentHearsButNeverAnswers) {
  ControllerSettings s;
  s.faults.silent = true;
  Bench bench(s);
  EXPECT_TRUE(bench.Send(kReset).empty());
  EXPECT_FALSE(bench.model.NextDeparture().has_value());
  EXPECT_THAT(bench.model.ReportAt(0).commands, ElementsAre(0x0C03));
}

TEST(ControllerFaults, LateAnswersNothingUntilItsTimeAfterTheFirstByte) {
  ControllerSettings s;
  s.faults.late_ms = 5000;
  Bench bench(s);
  bench.now = 1000000;  // the host's first try, a second after power-on
  EXPECT_TRUE(bench.Send(kReset).empty());
  // The delay counts from the first byte at 1000000, not from time 0. This try comes at 5999000,
  // one millisecond short of the 5000 ms; the next comes at exactly 6000000 and is answered.
  bench.now += 4999000;
  EXPECT_TRUE(bench.Send(kReset).empty());
  bench.now += 1000;
  // Exactly one answer: those withheld from the two earlier tries are dropped, not queued, though
  // all three commands were heard.
  EXPECT_THAT(bench.Send(kReset), ElementsAre(Complete(HCI_OP_RESET, 0)));
  EXPECT_THAT(bench.model.ReportAt(bench.now).commands, ElementsAre(0x0C03, 0x0C03, 0x0C03));
}

TEST(ControllerFaults, WrongStatusForTheChosenOpcodeOnly) {
  ControllerSettings s;
  s.faults.wrong_status_opcode = HCI_OP_RESET;
  Bench bench(s);
  EXPECT_THAT(bench.Send(kReset), ElementsAre(Complete(HCI_OP_RESET, HCI_STATUS_UNSPECIFIED_ERROR)));
  EXPECT_THAT(bench.Send(kMinidriver), ElementsAre(Complete(HCI_OP_DOWNLOAD_MINIDRIVER, 0)));
}

TEST(ControllerFaults, ChattySendsAnUnrelatedEventBeforeEachAnswer) {
  ControllerSettings s;
  s.faults.chatty = true;
  Bench bench(s);
  // The last byte of the unrelated event is a running count, 0 here and 1 before the next answer.
  EXPECT_THAT(bench.Send(kReset), ElementsAre(Bytes{H4_EVENT, HCI_EV_VENDOR, 1, 0}, Complete(HCI_OP_RESET, 0)));
  EXPECT_THAT(bench.Send(kReset), ElementsAre(Bytes{H4_EVENT, HCI_EV_VENDOR, 1, 1}, Complete(HCI_OP_RESET, 0)));
}

TEST(ControllerFaults, StreamNeverEnds) {
  ControllerSettings s;
  s.faults.stream = true;
  VirtualController model(s, 0);
  uint64_t t = 0;
  // A stream has no end to wait for, so a fixed number of departures is drawn. Each must bring one
  // event and leave another scheduled.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(model.NextDeparture().has_value());
    t = *model.NextDeparture();
    const std::vector<Emission> got = model.TakeDepartedBy(t);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wire[1], HCI_EV_VENDOR);
  }
  EXPECT_GT(t, 0u);
}

TEST(ControllerFaults, NoiseBeforeEachAnswerNeverLooksLikeAPacket) {
  ControllerSettings s;
  s.faults.noise = true;
  VirtualController model(s, 0);
  for (int i = 0; i < 50; ++i) model.HostSends(H4(kReset), kHost115200, 0);
  int answers = 0;
  for (const Emission& e : model.TakeDepartedBy(0)) {
    if (e.is_event) {
      EXPECT_EQ(e.wire, Complete(HCI_OP_RESET, 0));
      ++answers;
      continue;
    }
    // Noise must avoid the H4 packet type values, or a host looking for the start of a packet
    // could take a noise byte for one.
    for (uint8_t b : e.wire) EXPECT_FALSE(b >= H4_COMMAND && b <= H4_ISO) << int(b);
  }
  EXPECT_EQ(answers, 50);
}

TEST(ControllerFaults, SlowDelaysEachAnswer) {
  ControllerSettings s;
  s.faults.slow_ms = 30;
  VirtualController model(s, 0);
  model.HostSends(H4(kReset), kHost115200, 0);
  model.HostSends(H4(kReset), kHost115200, 0);
  // The answers are spaced by the delay instead of sharing it: both resets arrive at 0, but the
  // second is answered at 60000, not 30000.
  EXPECT_TRUE(model.TakeDepartedBy(29999).empty());
  EXPECT_EQ(model.TakeDepartedBy(30000).size(), 1u);
  EXPECT_EQ(model.TakeDepartedBy(60000).size(), 1u);
}

TEST(ControllerFaults, RefusedDownloadModeKeepsRecordsOut) {
  ControllerSettings s;
  s.faults.refuse_download = true;
  Bench bench(s);
  EXPECT_THAT(bench.Send(kMinidriver),
              ElementsAre(Complete(HCI_OP_DOWNLOAD_MINIDRIVER, HCI_STATUS_COMMAND_DISALLOWED)));
  EXPECT_THAT(bench.Send(kWrite), ElementsAre(Complete(HCI_OP_VS_WRITE_RAM, HCI_STATUS_COMMAND_DISALLOWED)));
}

TEST(ControllerFaults, HangsUpAfterTheGivenBytes) {
  ControllerSettings s;
  // Six bytes let the first four-byte reset through and cut the second after two, so the count
  // stops at 6 and one command is recorded.
  s.faults.hangup_after_bytes = 6;
  Bench bench(s);
  EXPECT_THAT(bench.Send(kReset), ElementsAre(Complete(HCI_OP_RESET, 0)));
  EXPECT_TRUE(bench.Send(kReset).empty());
  const Report r = bench.model.ReportAt(0);
  EXPECT_TRUE(r.hung_up);
  EXPECT_EQ(r.bytes_received, 6u);
  EXPECT_THAT(r.commands, ElementsAre(0x0C03));
}

TEST(ControllerReport, JsonHasTheAgreedFields) {
  Report r;
  r.line = {921600, {8, Parity::kEven, StopBits::kOne}};
  r.loaded = true;
  r.write_records = 2;
  r.write_bytes = 508;
  r.image_checksum = 0x0012abcd;
  r.launch_address = 524288;
  r.commands = {0x0C03, 0xFC4C};
  r.bytes_received = 530;
  // The text is compared whole, so key order, spacing and the final newline all count. The
  // checksum is a string of eight hex digits with leading zeros and opcodes are four lowercase hex
  // digits, while the launch address is a decimal number.
  EXPECT_EQ(ToJson(r),
            "{\"rate\": 921600, \"framing\": \"8E1\", \"loaded\": true, \"download_mode\": false, "
            "\"write_records\": 2, \"write_bytes\": 508, \"image_checksum\": \"0012abcd\", "
            "\"launch_address\": 524288, \"commands\": [\"0c03\", \"fc4c\"], \"bytes_received\": 530, "
            "\"download_started_us\": 0, \"download_done_us\": 0, \"download_timed_bytes\": 0}\n");
}

}  // namespace
}  // namespace emulator
