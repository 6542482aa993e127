/*
 * Between CommandStarted and CommandEnded, received packets queue in held_; at other times they go
 * straight to the writer.
 */
#include "driver/link_capture.h"

#include "transport/hci.h"

namespace driver {

void LinkCapture::CommandStarted() {
  command_stamp_ = writer_.Now();
  sending_ = true;
}

void LinkCapture::CommandEnded(std::span<const uint8_t> packet, bool whole) {
  if (whole) writer_.Write(Direction::kSent, H4_COMMAND, packet, command_stamp_);
  // Runs for a cut-short command too: what arrived meanwhile is still recorded, with its own
  // stamps.
  for (const HeldPacket& held : held_) writer_.Write(Direction::kReceived, held.indicator, held.packet, held.stamp);
  held_.clear();
  sending_ = false;
}

void LinkCapture::Received(uint8_t indicator, std::span<const uint8_t> packet) {
  if (!sending_) {
    writer_.Write(Direction::kReceived, indicator, packet);
    return;
  }
  held_.push_back({writer_.Now(), indicator, std::vector<uint8_t>(packet.begin(), packet.end())});
}

}  // namespace driver
