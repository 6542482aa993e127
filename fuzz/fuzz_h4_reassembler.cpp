// The driver's H4 reassembler over arbitrary byte streams, cut into arbitrary
// chunks: every event it gives back is whole by its own length, cut to the
// room offered, and the chunking never changes what comes out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/event_queue.h"
#include "driver/h4_reassembler.h"
#include "transport/driver_contract.h"
#include "transport/hci.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

using Events = std::vector<std::vector<uint8_t>>;

// The reassembler feeding a queue, as the driver's reader uses them.
struct Line {
  driver::EventQueue queue;
  driver::H4Reassembler reassembler{[this](uint8_t indicator, std::span<const uint8_t> packet) {
    if (indicator == H4_EVENT) queue.Push(packet);
  }};
};

Events Drain(driver::EventQueue& queue) {
  Events events;
  uint8_t room[EVENT_ROOM];
  while (auto placed = queue.Take(room)) events.emplace_back(room, room + *placed);
  return events;
}

}  // namespace

// The first byte sets the chunk size and the second the room of one cut read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const size_t room = data[1] % (HCI_MAX_EVENT_PACKET + 1);
  const std::span<const uint8_t> stream(data + 2, size - 2);

  Line whole;
  whole.reassembler.Feed(stream);
  const Events expected = Drain(whole.queue);
  for (const std::vector<uint8_t>& event : expected) {
    Check(event.size() >= HCI_EVENT_HEADER_SIZE, "an event has its header");
    Check(event.size() == HCI_EVENT_HEADER_SIZE + size_t{event[1]}, "an event is whole by its length");
  }

  Line chunked;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    chunked.reassembler.Feed(stream.subspan(at, std::min(chunk, stream.size() - at)));
  }
  if (!expected.empty()) {
    std::vector<uint8_t> cut(room);
    const auto placed = chunked.queue.Take(cut);
    Check(placed && *placed == std::min(room, expected[0].size()), "a cut read places at most the room");
    Check(*placed == 0 || std::memcmp(cut.data(), expected[0].data(), *placed) == 0,
          "a cut read keeps the event's first bytes");
  }
  const Events rest = Drain(chunked.queue);
  Check(rest.size() + (expected.empty() ? 0 : 1) == expected.size(), "chunking loses or adds no event");
  for (size_t i = 0; i < rest.size(); ++i) Check(rest[i] == expected[i + 1], "chunking changes no event");
  return 0;
}
