// Cuts the byte stream of a UART HCI link into packets: each whole packet
// goes to the sink, data packets are passed over by their own length, and any
// other byte is dropped on its own, so the stream finds its feet again after
// noise.
#ifndef KRT_DRIVER_H4_REASSEMBLER_H
#define KRT_DRIVER_H4_REASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace driver {

struct H4PacketKind;

class H4Reassembler {
 public:
  // Gets every whole packet as it comes off the line: its type byte, then
  // the packet (for an event: code, length, parameters).
  using PacketSink = std::function<void(uint8_t indicator, std::span<const uint8_t> packet)>;
  explicit H4Reassembler(PacketSink sink) : sink_(std::move(sink)) {}

  void Feed(std::span<const uint8_t> bytes);

 private:
  void FeedByte(uint8_t byte);
  void StartBody();
  void FinishPacket();

  const H4PacketKind* kind_ = nullptr;  // nullptr: waiting for a packet-type byte
  std::vector<uint8_t> packet_;  // header and payload
  size_t body_left_ = 0;
  bool in_body_ = false;
  PacketSink sink_;
};

}  // namespace driver

#endif
