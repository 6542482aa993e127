// The character framing and rate of a serial line, from the Win32 codes that
// the attach request carries.
#ifndef KRT_DRIVER_LINE_SETTINGS_H
#define KRT_DRIVER_LINE_SETTINGS_H

#include <cstdint>
#include <optional>

#include "transport/driver_contract.h"

namespace driver {

enum class Parity : uint8_t { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits : uint8_t { kOne, kTwo };

struct LineSettings {
  uint32_t rate = 0;  // bits per second, any value the UART can make
  uint8_t data_bits = 8;
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
  bool rts_cts = false;
};

// The settings a descriptor asks for, or nothing when a code is out of range.
std::optional<LineSettings> LineSettingsFrom(const TargetDescriptor& descriptor);

// Bits on the wire per character: start, data, parity, stop.
unsigned BitsPerCharacter(const LineSettings& settings);

// The c_cflag bits of these settings apart from the rate: receiver on, modem
// lines ignored, data bits, parity, stop bits and RTS/CTS.
uint32_t ControlFlags(const LineSettings& settings);

// Puts an open tty into raw mode with these settings. Returns 0 or an errno.
int ApplyLineSettings(int fd, const LineSettings& settings);

}  // namespace driver

#endif
