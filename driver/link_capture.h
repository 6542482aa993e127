// The capture of one attach: an observer of the H4 link that writes what
// crosses it to the run's btsnoop file, in the order of the line, each packet
// stamped when it came in whole.
#ifndef KRT_DRIVER_LINK_CAPTURE_H
#define KRT_DRIVER_LINK_CAPTURE_H

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "driver/btsnoop.h"
#include "driver/h4_link.h"

namespace driver {

class LinkCapture final : public LinkObserver {
 public:
  // `writer` is the run's and must outlive the link.
  explicit LinkCapture(BtsnoopWriter& writer) : writer_(writer) {}

  // A command is recorded once it is all on its way, stamped when it began;
  // what comes in while it goes out is recorded after it (an answer cannot
  // come before its command), each with the time it arrived. A command cut
  // short by an error is not recorded.
  void CommandStarted() override;
  void CommandEnded(std::span<const uint8_t> packet, bool whole) override;
  void Received(uint8_t indicator, std::span<const uint8_t> packet) override;
  void EventDropped() override { writer_.CountDroppedEvent(); }

 private:
  struct HeldPacket {
    uint64_t stamp;
    uint8_t indicator;
    std::vector<uint8_t> packet;
  };

  BtsnoopWriter& writer_;
  bool sending_ = false;
  uint64_t command_stamp_ = 0;
  std::vector<HeldPacket> held_;  // bounded by the traffic of one write's deadline
};

}  // namespace driver

#endif
