// The kernel's termios2 is the only way to set an arbitrary rate (BOTHER), and
// its header clashes with <termios.h>: this file is the one that includes it.
#include "driver/line_settings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <iterator>

namespace driver {
namespace {

// Win32 codes, in order: DCB ByteSize 5..8, Parity 0..4, StopBits 0..2.
constexpr uint8_t kMinDataBits = 5;
constexpr uint8_t kMaxDataBits = 8;
constexpr Parity kParityCodes[] = {Parity::kNone, Parity::kOdd, Parity::kEven, Parity::kMark, Parity::kSpace};
// One and a half stop bits is made as two: a UART that has 1.5 only has it at 5 data bits.
constexpr StopBits kStopBitCodes[] = {StopBits::kOne, StopBits::kTwo, StopBits::kTwo};

constexpr tcflag_t kDataBitFlags[] = {CS5, CS6, CS7, CS8};
constexpr tcflag_t kParityFlags[] = {
    0,                              // none
    PARENB | PARODD,                // odd
    PARENB,                         // even
    PARENB | CMSPAR | PARODD,       // mark
    PARENB | CMSPAR,                // space
};

constexpr unsigned kStartBits = 1;

}  // namespace

std::optional<LineSettings> LineSettingsFrom(const TargetDescriptor& descriptor) {
  if (descriptor.baud_rate == 0 || descriptor.byte_size < kMinDataBits || descriptor.byte_size > kMaxDataBits ||
      descriptor.parity >= std::size(kParityCodes) || descriptor.stop_bits >= std::size(kStopBitCodes)) {
    return std::nullopt;
  }
  LineSettings settings;
  settings.rate = descriptor.baud_rate;
  settings.data_bits = descriptor.byte_size;
  settings.parity = kParityCodes[descriptor.parity];
  settings.stop_bits = kStopBitCodes[descriptor.stop_bits];
  settings.rts_cts = descriptor.flow_control != 0;
  return settings;
}

unsigned BitsPerCharacter(const LineSettings& settings) {
  const unsigned parity_bits = settings.parity == Parity::kNone ? 0 : 1;
  const unsigned stop_bits = settings.stop_bits == StopBits::kOne ? 1 : 2;
  return kStartBits + settings.data_bits + parity_bits + stop_bits;
}

uint32_t ControlFlags(const LineSettings& settings) {
  return CREAD | CLOCAL | kDataBitFlags[settings.data_bits - kMinDataBits] |
         kParityFlags[static_cast<size_t>(settings.parity)] | (settings.stop_bits == StopBits::kTwo ? CSTOPB : 0) |
         (settings.rts_cts ? CRTSCTS : 0);
}

int ApplyLineSettings(int fd, const LineSettings& settings) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  // Raw: no input or output processing, no echo, no signals, no software flow control.
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = ControlFlags(settings) | BOTHER;
  tio.c_ispeed = settings.rate;
  tio.c_ospeed = settings.rate;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

}  // namespace driver
