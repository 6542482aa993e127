#include "driver/h4_reassembler.h"

#include "transport/hci.h"

namespace driver {

// One row per packet type the controller may send: the header after the
// type byte, and where the payload length stands in it.
struct H4PacketKind {
  uint8_t indicator;
  size_t header_size;
  size_t (*payload_length)(const uint8_t* header);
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
    {H4_EVENT, HCI_EVENT_HEADER_SIZE, EventLength},
    {H4_ACL, kAclHeaderSize, AclLength},
    {H4_SCO, kScoHeaderSize, ScoLength},
    {H4_ISO, kIsoHeaderSize, IsoLength},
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
  packet_.push_back(byte);
  if (--body_left_ == 0) FinishPacket();
}

void H4Reassembler::StartBody() {
  in_body_ = true;
  body_left_ = kind_->payload_length(packet_.data());
  if (body_left_ == 0) FinishPacket();
}

void H4Reassembler::FinishPacket() {
  sink_(kind_->indicator, packet_);
  packet_.clear();
  kind_ = nullptr;
  in_body_ = false;
}

}  // namespace driver
