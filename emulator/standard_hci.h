// The standard HCI that the virtual controller serves once its download has
// been launched: the opcodes, the identity a host reads, and the state that
// the host's reads and writes go to. Multi-byte fields are kept as the wire
// carries them, least significant byte first.
#ifndef KRT_EMULATOR_STANDARD_HCI_H
#define KRT_EMULATOR_STANDARD_HCI_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace emulator {

// Opcodes (OGF << 10 | OCF) of the standard commands in the command table.
enum StandardOpcode : uint16_t {
  kOpWriteDefaultLinkPolicy = 0x080F,
  kOpReadDefaultLinkPolicy = 0x080E,
  kOpSetEventMask = 0x0C01,
  kOpSetEventFilter = 0x0C05,
  kOpReadStoredLinkKey = 0x0C0D,
  kOpDeleteStoredLinkKey = 0x0C12,
  kOpWriteLocalName = 0x0C13,
  kOpReadLocalName = 0x0C14,
  kOpReadConnectionAcceptTimeout = 0x0C15,
  kOpWriteConnectionAcceptTimeout = 0x0C16,
  kOpReadPageTimeout = 0x0C17,
  kOpWritePageTimeout = 0x0C18,
  kOpReadScanEnable = 0x0C19,
  kOpWriteScanEnable = 0x0C1A,
  kOpReadPageScanActivity = 0x0C1B,
  kOpWritePageScanActivity = 0x0C1C,
  kOpReadInquiryScanActivity = 0x0C1D,
  kOpWriteInquiryScanActivity = 0x0C1E,
  kOpReadAuthenticationEnable = 0x0C1F,
  kOpWriteAuthenticationEnable = 0x0C20,
  kOpReadClassOfDevice = 0x0C23,
  kOpWriteClassOfDevice = 0x0C24,
  kOpReadVoiceSetting = 0x0C25,
  kOpWriteVoiceSetting = 0x0C26,
  kOpReadNumberOfSupportedIac = 0x0C38,
  kOpReadCurrentIacLap = 0x0C39,
  kOpReadInquiryMode = 0x0C44,
  kOpWriteInquiryMode = 0x0C45,
  kOpReadPageScanType = 0x0C46,
  kOpWritePageScanType = 0x0C47,
  kOpReadExtendedInquiryResponse = 0x0C51,
  kOpWriteExtendedInquiryResponse = 0x0C52,
  kOpReadSimplePairingMode = 0x0C55,
  kOpWriteSimplePairingMode = 0x0C56,
  kOpReadLocalVersion = 0x1001,
  kOpReadLocalSupportedCommands = 0x1002,
  kOpReadLocalSupportedFeatures = 0x1003,
  kOpReadLocalExtendedFeatures = 0x1004,
  kOpReadBufferSize = 0x1005,
  kOpReadBdAddr = 0x1009,
};

// Standard commands whose outcome comes in a later event, so that the
// controller's first answer to them is Command Status, not Command Complete.
inline constexpr auto kOpcodesAnsweredByCommandStatus = std::to_array<uint16_t>({
    // Link control.
    0x0401, 0x0405, 0x0406, 0x0407, 0x0409, 0x040A, 0x040F, 0x0411, 0x0413, 0x0415, 0x0417, 0x0419,
    0x041B, 0x041C, 0x041D, 0x041F, 0x0428, 0x0429, 0x042A, 0x043D, 0x043E, 0x0443, 0x0444,
    // Link policy.
    0x0801, 0x0803, 0x0804, 0x0805, 0x0806, 0x0807, 0x080B, 0x0810,
    // Controller and baseband: Enhanced Flush.
    0x0C5F,
    // Low energy.
    0x200D, 0x2013, 0x2016, 0x2019, 0x2025, 0x2026, 0x2032, 0x2043, 0x2044, 0x205E, 0x2064, 0x2066,
    0x2068, 0x206A, 0x206B, 0x206D,
});

inline constexpr size_t kBdAddrSize = 6;
using BdAddr = std::array<uint8_t, kBdAddrSize>;  // least significant byte first

// What Read BD_ADDR and Read Local Version Information give the host.
struct ControllerIdentity {
  BdAddr bd_addr = {0x31, 0x36, 0x54, 0x52, 0x4B, 0x02};  // 02:4B:52:54:36:31
  uint8_t hci_version = 0x08;                          // Bluetooth 4.2
  uint16_t hci_revision = 0x0001;
  uint8_t lmp_version = 0x08;
  uint16_t manufacturer = 0xFFFF;  // the company identifier kept for tests
  uint16_t lmp_subversion = 0x0001;
};

inline constexpr size_t kSupportedCommandsSize = 64;
inline constexpr size_t kFeaturesSize = 8;
inline constexpr size_t kLocalNameSize = 248;
inline constexpr size_t kExtendedInquiryResponseSize = 241;  // FEC_Required and 240 bytes of data

// A BR/EDR controller with simple pairing and extended inquiry responses,
// without LE: 3- and 5-slot packets, encryption, slot offset, timing accuracy,
// role switch, sniff, power control, channel-quality data rate, 2 and 3 Mb/s
// EDR, extended inquiry response, simple pairing, extended features.
inline constexpr std::array<uint8_t, kFeaturesSize> kLmpFeatures = {0xBF, 0x06, 0x00, 0x06, 0x00, 0x00, 0x09, 0x80};
inline constexpr uint8_t kMaxFeaturePage = 1;
inline constexpr uint8_t kHostSimplePairingFeature = 0x01;  // page 1, byte 0

// Read Buffer Size: ACL packet length and count, synchronous length and count.
inline constexpr uint16_t kAclPacketLength = 1021;
inline constexpr uint8_t kSynchronousPacketLength = 64;
inline constexpr uint16_t kAclPacketCount = 8;
inline constexpr uint16_t kSynchronousPacketCount = 1;

// One inquiry access code, the general one (0x9E8B33): the count, then the LAP.
inline constexpr uint8_t kSupportedIacCount = 1;
inline constexpr std::array<uint8_t, 4> kCurrentIacLaps = {0x01, 0x33, 0x8B, 0x9E};
inline constexpr std::string_view kDefaultLocalName = "KRT61x virtual controller";

// The controller's state as the host reads and writes it; HCI_Reset brings it
// back to these values.
struct HciState {
  std::array<uint8_t, 8> event_mask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x00};
  std::array<uint8_t, kLocalNameSize> local_name = DefaultLocalName();
  std::array<uint8_t, 3> class_of_device = {};
  std::array<uint8_t, 2> connection_accept_timeout = {0xA0, 0x1F};
  std::array<uint8_t, 2> page_timeout = {0x00, 0x20};
  std::array<uint8_t, 1> scan_enable = {};
  std::array<uint8_t, 4> page_scan_activity = {0x00, 0x08, 0x12, 0x00};     // interval, window
  std::array<uint8_t, 4> inquiry_scan_activity = {0x00, 0x10, 0x12, 0x00};  // interval, window
  std::array<uint8_t, 1> authentication_enable = {};
  std::array<uint8_t, 2> voice_setting = {0x60, 0x00};
  std::array<uint8_t, 1> inquiry_mode = {};
  std::array<uint8_t, 1> page_scan_type = {};
  std::array<uint8_t, 2> default_link_policy = {};
  std::array<uint8_t, 1> simple_pairing_mode = {};
  std::array<uint8_t, kExtendedInquiryResponseSize> extended_inquiry_response = {};

  static constexpr std::array<uint8_t, kLocalNameSize> DefaultLocalName() {
    std::array<uint8_t, kLocalNameSize> name = {};
    for (size_t i = 0; i < kDefaultLocalName.size(); ++i) name[i] = static_cast<uint8_t>(kDefaultLocalName[i]);
    return name;
  }
};

}  // namespace emulator

#endif
