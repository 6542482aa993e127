// The events that wait for a target's event requests, oldest first. The
// reader puts every event in as it comes off the line; a controller that
// talks while nobody asks fills the queue, and then the oldest event makes
// room for the newest, counted, so that memory stays bounded.
#ifndef KRT_DRIVER_EVENT_QUEUE_H
#define KRT_DRIVER_EVENT_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace driver {

class EventQueue {
 public:
  // Events held at most; about a quarter of a megabyte when all are full size.
  static constexpr size_t kCapacity = 1024;

  // Appends an event (code, length, parameters). Returns true when the oldest
  // event was dropped to make room for it.
  bool Push(std::span<const uint8_t> event);

  // Moves the oldest event into `out`, cut to its size; the rest of that event
  // is dropped. Returns the bytes placed, or nothing when no event waits.
  std::optional<size_t> Take(std::span<uint8_t> out);

  size_t size() const { return events_.size(); }
  // Events dropped so far because the queue was full.
  uint64_t dropped() const { return dropped_; }

 private:
  std::deque<std::vector<uint8_t>> events_;
  uint64_t dropped_ = 0;
};

}  // namespace driver

#endif
