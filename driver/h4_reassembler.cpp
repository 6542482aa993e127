#include "driver/h4_reassembler.h"

#include <algorithm>
#include <cstring>

#include "transport/hci.h"

namespace driver {

// One row per packet type the controller may send: the header after the
// type byte, where the payload length stands in it, and whether it is kept.
struct H4PacketKind {
  uint8_t indicator;
  size_t header_size;
  size_t (*payload_length)(const uint8_t* header);
  bool keep;
};

namespace {

constexpr size_t kAclHeaderSize = 4;  // handle and flags (2), length (LE16)
constexpr size_t kScoHeaderSize = 3;  // handle and flags (2), length (8)
constexpr size_t kIsoHeaderSize = 4;  // handle and flags (2), length (14 bits of LE16)
constexpr uint16_t kIsoLengthMask = 0x3FFF;

uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

size_t EventLength(const uint8_t* header) { return header[1]; }
size_t AclLength(const uint8_t* header) { return Le16(header + 2); }
size_t ScoLength(const uint8_t* header) { return header[2]; }
size_t IsoLength(const uint8_t* header) { return Le16(header + 2) & kIsoLengthMask; }

constexpr H4PacketKind kKinds[] = {
    {H4_EVENT, HCI_EVENT_HEADER_SIZE, EventLength, true},
    {H4_ACL, kAclHeaderSize, AclLength, false},
    {H4_SCO, kScoHeaderSize, ScoLength, false},
    {H4_ISO, kIsoHeaderSize, IsoLength, false},
};

const H4PacketKind* FindKind(uint8_t indicator) {
  for (const H4PacketKind& kind : kKinds) {
    if (kind.indicator == indicator) return &kind;
  }
  return nullptr;
}

}  // namespace

void H4Reassembler::Feed(std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) FeedByte(byte);
}

void H4Reassembler::FeedByte(uint8_t byte) {
  if (kind_ == nullptr) {
    kind_ = FindKind(byte);  // any other byte is noise, dropped on its own
    packet_.clear();
    in_body_ = false;
    return;
  }
  if (!in_body_) {
    packet_.push_back(byte);
    if (packet_.size() == kind_->header_size) StartBody();
    return;
  }
  if (kind_->keep || observer_) packet_.push_back(byte);
  if (--body_left_ == 0) FinishPacket();
}

void H4Reassembler::StartBody() {
  in_body_ = true;
  body_left_ = kind_->payload_length(packet_.data());
  if (body_left_ == 0) FinishPacket();
}

void H4Reassembler::FinishPacket() {
  if (observer_) observer_(kind_->indicator, packet_);
  if (kind_->keep) {
    if (events_.size() == kMaxQueuedEvents) events_.pop_front();
    events_.push_back(std::move(packet_));
  }
  packet_.clear();
  kind_ = nullptr;
  in_body_ = false;
}

std::optional<size_t> H4Reassembler::TakeEvent(std::span<uint8_t> out) {
  if (events_.empty()) return std::nullopt;
  const std::vector<uint8_t>& event = events_.front();
  const size_t placed = std::min(out.size(), event.size());
  if (placed > 0) std::memcpy(out.data(), event.data(), placed);
  events_.pop_front();
  return placed;
}

}  // namespace driver
