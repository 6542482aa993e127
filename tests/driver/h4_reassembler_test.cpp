/*
 * Feeds H4 byte streams to the reassembler and checks which packets reach its sink. Collected
 * holds the reassembler together with the list its sink fills, and Events() narrows that list to
 * events for the tests that look at nothing else. Hand-written streams cover each packet type,
 * noise and unfinished packets; random streams then compare one large Feed with many small ones.
 */
#include "driver/h4_reassembler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "transport/hci.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects every whole packet as the sink gets it: its type byte, then the packet.
struct Collected {
  std::vector<Bytes> packets;
  // The sink captures this, so a Collected must stay where it was built: a copy's sink would still
  // write to the first object's packets. The list is declared before the reassembler, so it exists
  // before the sink can run and outlives it.
  driver::H4Reassembler reassembler{[this](uint8_t indicator, std::span<const uint8_t> packet) {
    // The span is copied into a vector of its own, so the record does not depend on how long the
    // reassembler keeps those bytes.
    Bytes framed = {indicator};
    framed.insert(framed.end(), packet.begin(), packet.end());
    packets.push_back(framed);
  }};

  // The events among them, without their type byte.
  std::vector<Bytes> Events() const {
    std::vector<Bytes> events;
    for (const Bytes& packet : packets) {
      if (packet[0] == H4_EVENT) events.emplace_back(packet.begin() + 1, packet.end());
    }
    return events;
  }
};

// Each call starts with a fresh reassembler, so an unfinished packet from one stream cannot run
// into the next.
std::vector<Bytes> Reassemble(const Bytes& stream) {
  Collected collected;
  collected.reassembler.Feed(stream);
  return collected.Events();
}

const Bytes kReset = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

struct StreamCase {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Bytes stream;
  std::vector<Bytes> events;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in StreamCase's namespace;
// failures then show the case's name instead of its raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class H4StreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(H4StreamTest, KeepsEventsAndSkipsTheRest) { EXPECT_EQ(Reassemble(GetParam().stream), GetParam().events); }

// Most streams end in kReset, which comes out only if the bytes before it were measured correctly.
// In sco_skipped the length byte 02 covers 04 04, and the next 04 starts the event; a length read
// wrongly would shift that start.
INSTANTIATE_TEST_SUITE_P(
    Streams, H4StreamTest,
    testing::Values(
        StreamCase{"one_event", {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, {kReset}},
        StreamCase{"empty_event", {0x04, 0x10, 0x00, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, {{0x10, 0x00}, kReset}},
        StreamCase{"noise_before", {0x00, 0xFF, 0x7E, 0x01, 0x06, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, {kReset}},
        // A 0x04 inside an ACL payload must not start an event.
        StreamCase{"acl_skipped",
                   {0x02, 0x01, 0x20, 0x03, 0x00, 0x04, 0x0E, 0x04, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00},
                   {kReset}},
        StreamCase{"acl_long_le16", [] {
                     Bytes s = {0x02, 0x01, 0x20, 0x01, 0x01};  // 257 payload bytes
                     // The filler is the event indicator itself. If only the low length byte were
                     // used, the payload would seem to be 1 byte long and the remaining 256 would
                     // be parsed as events.
                     s.insert(s.end(), 257, 0x04);
                     s.insert(s.end(), {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
                     return s;
                   }(),
                   {kReset}},
        StreamCase{"sco_skipped", {0x03, 0x01, 0x00, 0x02, 0x04, 0x04, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, {kReset}},
        // The two top bits of the ISO length field are flags, not length.
        StreamCase{"iso_skipped_14_bit_length",
                   {0x05, 0x01, 0x00, 0x02, 0xC0, 0x04, 0x04, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00},
                   {kReset}},
        StreamCase{"empty_acl", {0x02, 0x01, 0x20, 0x00, 0x00, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, {kReset}},
        StreamCase{"command_indicator_is_noise", {0x01, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, {kReset}},
        StreamCase{"two_events_in_order",
                   {0x04, 0x0F, 0x04, 0x00, 0x01, 0x2E, 0xFC, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00},
                   {{0x0F, 0x04, 0x00, 0x01, 0x2E, 0xFC}, kReset}},
        StreamCase{"incomplete_event_waits", {0x04, 0x0E, 0x04, 0x01, 0x03}, {}}),
    [](const testing::TestParamInfo<StreamCase>& c) { return std::string(c.param.name); });

TEST(H4Reassembler, LongestEventIsKeptWhole) {
  // The constant fills the one-byte length field, and the counting payload makes a lost or shifted
  // byte visible. It also contains 0x04, which must not start an event here.
  Bytes stream = {H4_EVENT, 0xFF, HCI_MAX_PARAMETER_LENGTH};
  for (int i = 0; i < HCI_MAX_PARAMETER_LENGTH; ++i) stream.push_back(static_cast<uint8_t>(i));
  const std::vector<Bytes> events = Reassemble(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Bytes(stream.begin() + 1, stream.end()));
}

TEST(H4Reassembler, TheSinkGetsEveryWholePacketWithItsTypeByte) {
  const Bytes acl = {0x02, 0x01, 0x20, 0x03, 0x00, 0x04, 0x0E, 0x04};
  const Bytes sco = {0x03, 0x01, 0x00, 0x02, 0x04, 0x04};
  // The length bytes 01 C0 read as 0xC001; without the two flag bits this leaves 1, the single
  // payload byte 04.
  const Bytes iso = {0x05, 0x01, 0x00, 0x01, 0xC0, 0x04};
  const Bytes empty_acl = {0x02, 0x01, 0x20, 0x00, 0x00};
  const Bytes event = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  Bytes stream = {0x00, 0xFF};  // noise is no packet
  for (const Bytes* packet : {&acl, &sco, &iso, &empty_acl, &event}) {
    stream.insert(stream.end(), packet->begin(), packet->end());
  }
  // The header promises four parameter bytes and only one follows, so the sink must not be called
  // for it.
  stream.insert(stream.end(), {0x04, 0x0E, 0x04, 0x01});  // not whole yet

  Collected collected;
  collected.reassembler.Feed(stream);
  EXPECT_EQ(collected.packets, (std::vector<Bytes>{acl, sco, iso, empty_acl, event}));
}

// Whatever the chunks a stream arrives in, the same packets come out of it.
TEST(H4Reassembler, RandomStreamsGiveTheSamePacketsInAnyChunking) {
  // The fixed seed gives the same streams on each run, so the round number in a failure is enough
  // to repeat it.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    Bytes stream(1 + random() % 2000);
    // About one byte in eight is drawn from 0 to 5, a range that includes the packet indicators,
    // so real packets turn up more often than in uniform noise.
    for (uint8_t& byte : stream) byte = static_cast<uint8_t>(random() % 8 == 0 ? random() % 6 : random());
    Collected whole;
    whole.reassembler.Feed(stream);

    Collected chunked;
    for (size_t at = 0; at < stream.size();) {
      // Chunks are 1 to 64 bytes, clipped to what is left. The size is never zero, so the loop
      // always advances, and cuts can fall inside headers as well as payloads.
      const size_t size = std::min<size_t>(1 + random() % 64, stream.size() - at);
      chunked.reassembler.Feed(std::span<const uint8_t>(stream.data() + at, size));
      at += size;
    }
    EXPECT_EQ(chunked.packets, whole.packets) << "round " << round;
    for (const Bytes& event : whole.Events()) {
      // Must hold before the next line reads event[1], the length byte. For kReset that byte is 4,
      // and 2 header bytes plus 4 make its size of 6.
      ASSERT_GE(event.size(), size_t{HCI_EVENT_HEADER_SIZE});
      EXPECT_EQ(event.size(), HCI_EVENT_HEADER_SIZE + size_t{event[1]});
    }
  }
}

}  // namespace
