/*
 * Checks that a bounded queue of event packets keeps arrival order, cuts an event to the caller's
 * buffer and gives up its oldest entries once kCapacity is passed. The tests push numbered events
 * and then drain the queue, so the bytes that come out show which events survived.
 */
#include "driver/event_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/driver_contract.h"
#include "transport/hci.h"

namespace {

using Bytes = std::vector<uint8_t>;
using driver::EventQueue;

// The number goes in low byte first, so 1025 (0x0401) gives the payload 01 04; one byte would
// repeat after 256 events.
Bytes VendorEvent(size_t n) { return {HCI_EV_VENDOR, 2, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}; }

std::vector<Bytes> TakeAll(EventQueue& queue) {
  std::vector<Bytes> events;
  // One buffer serves each Take, so only the first *placed bytes belong to the current event; the
  // rest may be left from an earlier one.
  Bytes room(EVENT_ROOM);
  while (auto placed = queue.Take(room)) events.emplace_back(room.begin(), room.begin() + *placed);
  return events;
}

TEST(EventQueue, GivesEventsOldestFirstAndCutsOneToTheRoom) {
  EventQueue queue;
  const Bytes long_event = {0x0E, 0x06, 0x01, 0x03, 0x0C, 0x00, 0xAA, 0xBB};
  const Bytes reset = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  EXPECT_FALSE(queue.Push(long_event));
  EXPECT_FALSE(queue.Push(reset));
  Bytes room(HCI_COMMAND_COMPLETE_SIZE);
  ASSERT_EQ(queue.Take(room), std::optional<size_t>(HCI_COMMAND_COMPLETE_SIZE));
  EXPECT_EQ(room, Bytes(long_event.begin(), long_event.begin() + HCI_COMMAND_COMPLETE_SIZE));
  EXPECT_EQ(TakeAll(queue), std::vector<Bytes>{reset});  // the cut event's rest is gone
  EXPECT_EQ(queue.Take(room), std::nullopt);
}

// Beyond its capacity the queue keeps the newest events and counts each one
// it drops, the oldest first.
TEST(EventQueue, AFullQueueDropsTheOldestAndCountsIt) {
  struct Case {
    size_t pushed, kept_from;
  };
  // kept_from is pushed minus kCapacity: 3 * kCapacity + 5 pushes leave the last kCapacity,
  // starting at number 2 * kCapacity + 5.
  const Case cases[] = {{EventQueue::kCapacity, 0},
                        {EventQueue::kCapacity + 1, 1},
                        {3 * EventQueue::kCapacity + 5, 2 * EventQueue::kCapacity + 5}};
  for (const Case& c : cases) {
    EventQueue queue;
    size_t drops_said = 0;
    for (size_t i = 0; i < c.pushed; ++i) drops_said += queue.Push(VendorEvent(i)) ? 1 : 0;
    EXPECT_EQ(queue.dropped(), c.kept_from) << c.pushed;
    EXPECT_EQ(drops_said, c.kept_from) << c.pushed;
    const std::vector<Bytes> kept = TakeAll(queue);
    // Stops here on a wrong count, because front() and back() need a vector that is not empty.
    ASSERT_EQ(kept.size(), EventQueue::kCapacity) << c.pushed;
    EXPECT_EQ(kept.front(), VendorEvent(c.kept_from)) << c.pushed;
    EXPECT_EQ(kept.back(), VendorEvent(c.pushed - 1)) << c.pushed;
  }
}

TEST(EventQueue, TakingMakesRoomAgain) {
  EventQueue queue;
  for (size_t i = 0; i < EventQueue::kCapacity; ++i) queue.Push(VendorEvent(i));
  Bytes room(EVENT_ROOM);
  ASSERT_TRUE(queue.Take(room));
  EXPECT_FALSE(queue.Push(VendorEvent(EventQueue::kCapacity)));
  EXPECT_EQ(queue.dropped(), 0u);
  EXPECT_EQ(queue.size(), EventQueue::kCapacity);
}

}  // namespace
