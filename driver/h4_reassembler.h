// Cuts the byte stream of a UART HCI link into packets: events are kept,
// data packets are skipped by their own length, and any other byte is dropped
// on its own, so the stream finds its feet again after noise.
#ifndef KRT_DRIVER_H4_REASSEMBLER_H
#define KRT_DRIVER_H4_REASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace driver {

struct H4PacketKind;

class H4Reassembler {
 public:
  // Events beyond this many waiting are dropped, oldest first, so a
  // controller that never stops talking cannot exhaust memory.
  static constexpr size_t kMaxQueuedEvents = 1024;

  // Sees every whole packet as it comes off the line (its type byte, then the
  // packet): events before the queue's cap and the room of a read, and the
  // data packets that are otherwise skipped.
  using PacketObserver = std::function<void(uint8_t indicator, std::span<const uint8_t> packet)>;
  void SetPacketObserver(PacketObserver observer) { observer_ = std::move(observer); }

  void Feed(std::span<const uint8_t> bytes);

  bool HasEvent() const { return !events_.empty(); }
  size_t QueuedEvents() const { return events_.size(); }

  // Moves the oldest whole event (code, length, parameters) into `out`, cut to
  // its size; the rest of that event is dropped. Returns the bytes placed, or
  // nothing when no event is waiting.
  std::optional<size_t> TakeEvent(std::span<uint8_t> out);

 private:
  void FeedByte(uint8_t byte);
  void StartBody();
  void FinishPacket();

  const H4PacketKind* kind_ = nullptr;  // nullptr: waiting for a packet-type byte
  std::vector<uint8_t> packet_;  // header and, for events, the parameters
  size_t body_left_ = 0;
  bool in_body_ = false;
  std::deque<std::vector<uint8_t>> events_;
  PacketObserver observer_;
};

}  // namespace driver

#endif
