/*
 * Turns UART framings into text and back, and works out how long characters occupy the wire.
 * ParseFraming and FramingText walk the same two tables, so a row added there serves both
 * directions. The wire time is computed in integers throughout.
 */
#include "emulator/line.h"

#include <array>
#include <utility>

namespace emulator {
namespace {

constexpr uint8_t kMinByteSize = 5;
constexpr uint8_t kMaxByteSize = 8;
constexpr uint64_t kMicrosPerSecond = 1000000;

constexpr std::array<std::pair<char, Parity>, 5> kParityLetters = {{
    {'N', Parity::kNone}, {'O', Parity::kOdd}, {'E', Parity::kEven}, {'M', Parity::kMark}, {'S', Parity::kSpace}}};

constexpr std::array<std::pair<std::string_view, StopBits>, 3> kStopBitTexts = {{
    {"1", StopBits::kOne}, {"1.5", StopBits::kOneAndHalf}, {"2", StopBits::kTwo}}};

// Stop bits in half bits, so that 1.5 stays an integer.
uint64_t StopHalfBits(StopBits stop_bits) {
  switch (stop_bits) {
    case StopBits::kOne: return 2;
    case StopBits::kOneAndHalf: return 3;
    case StopBits::kTwo: return 4;
  }
  // Reached only by a value outside the enum, which counts as one stop bit.
  return 2;
}

}  // namespace

std::optional<Framing> ParseFraming(std::string_view text) {
  // The shortest form, such as "8N1", has three characters.
  if (text.size() < 3) return std::nullopt;
  Framing framing;
  const char digit = text[0];
  if (digit < '0' + kMinByteSize || digit > '0' + kMaxByteSize) return std::nullopt;
  framing.byte_size = static_cast<uint8_t>(digit - '0');

  bool parity_found = false;
  for (const auto& [letter, parity] : kParityLetters) {
    if (text[1] == letter) {
      framing.parity = parity;
      parity_found = true;
    }
  }
  if (!parity_found) return std::nullopt;

  for (const auto& [stop_text, stop_bits] : kStopBitTexts) {
    // The whole remainder must match, so "8N15" is refused although it begins like "8N1".
    if (text.substr(2) == stop_text) {
      framing.stop_bits = stop_bits;
      return framing;
    }
  }
  return std::nullopt;
}

// Gives 8 data bits, no parity and 1.5 stop bits as "8N1.5". A parity or stop value without a
// table row adds no text.
std::string FramingText(const Framing& framing) {
  std::string text(1, static_cast<char>('0' + framing.byte_size));
  for (const auto& [letter, parity] : kParityLetters) {
    if (parity == framing.parity) text += letter;
  }
  for (const auto& [stop_text, stop_bits] : kStopBitTexts) {
    if (stop_bits == framing.stop_bits) text += stop_text;
  }
  return text;
}

uint64_t WireTimeMicros(size_t bytes, const LineSettings& line) {
  // Keeps the division below from dividing by zero.
  if (line.rate == 0) return 0;
  const Framing& f = line.framing;
  const uint64_t parity_bits = f.parity == Parity::kNone ? 0 : 1;
  // For 8N1 this is 2 * (1 + 8 + 0) + 2 = 20 half bits. Ten characters at 115200 make 200 half
  // bits at 230400 per second, about 868.06 microseconds, returned as 869.
  const uint64_t half_bits_per_char = 2 * (1 + f.byte_size + parity_bits) + StopHalfBits(f.stop_bits);
  const uint64_t half_bits = half_bits_per_char * bytes;
  const uint64_t per_second = 2ull * line.rate;
  return (half_bits * kMicrosPerSecond + per_second - 1) / per_second;  // rounded up
}

}  // namespace emulator
