/*
 * Holds each event in a vector of its own, in arrival order; nothing here locks, so H4Link makes
 * its calls with mutex_ held.
 */
#include "driver/event_queue.h"

#include <algorithm>
#include <cstring>

namespace driver {

bool EventQueue::Push(std::span<const uint8_t> event) {
  const bool full = events_.size() == kCapacity;
  if (full) {
    events_.pop_front();
    ++dropped_;
  }
  events_.emplace_back(event.begin(), event.end());
  return full;
}

std::optional<size_t> EventQueue::Take(std::span<uint8_t> out) {
  if (events_.empty()) return std::nullopt;
  const std::vector<uint8_t>& event = events_.front();
  const size_t placed = std::min(out.size(), event.size());
  if (placed > 0) std::memcpy(out.data(), event.data(), placed);
  // The reference above points into the queue, so the event goes only after the copy.
  events_.pop_front();
  return placed;
}

}  // namespace driver
