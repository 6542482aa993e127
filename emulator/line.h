// The UART line as the virtual controller sees it: a rate and a character
// framing on each side, and the time that bytes take on the wire.
#ifndef KRT_EMULATOR_LINE_H
#define KRT_EMULATOR_LINE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace emulator {

// Win32 serial codes, as the target descriptor carries them.
enum class Parity : uint8_t { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
enum class StopBits : uint8_t { kOne = 0, kOneAndHalf = 1, kTwo = 2 };

struct Framing {
  uint8_t byte_size = 8;
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;

  bool operator==(const Framing&) const = default;
};

struct LineSettings {
  uint32_t rate = 115200;
  Framing framing;

  bool operator==(const LineSettings&) const = default;
};

// The host's side of the line: its settings and whether it runs RTS/CTS.
struct HostLine {
  LineSettings line;
  bool flow_control = false;
};

// "8N1", "7E2", "8O1.5": data bits, parity letter (N O E M S), stop bits.
std::optional<Framing> ParseFraming(std::string_view text);
std::string FramingText(const Framing& framing);

// Microseconds that `bytes` characters take at the line's rate, start bit,
// data bits, parity bit and stop bits included.
uint64_t WireTimeMicros(size_t bytes, const LineSettings& line);

}  // namespace emulator

#endif
