// The character framing and rate of a serial line, from the Win32 codes that
// the attach request carries.
#ifndef KRT_DRIVER_LINE_SETTINGS_H
#define KRT_DRIVER_LINE_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>

#include "transport/driver_contract.h"

namespace driver {

enum class Parity : uint8_t { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits : uint8_t { kOne, kOneAndAHalf, kTwo };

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
// lines ignored, data bits, parity, stop bits and RTS/CTS; never HUPCL.
uint32_t ControlFlags(const LineSettings& settings);

// What of these settings no serial port here makes, said for a line ("1.5
// stop bits (StopBits 1): ..."), or "" when a port may make them all. termios
// has one stop bit or two: 1.5 would go out as two without a word.
std::string WhatNoPortMakes(const LineSettings& settings);

// Puts an open tty into raw mode with these settings. HUPCL is left off on
// purpose: a close then keeps DTR and RTS up, which many boards wire to the
// controller's reset, so the controller keeps its download between this
// run's close and the hand-off's open. Returns 0 or an errno.
int ApplyLineSettings(int fd, const LineSettings& settings);

// The settings that c_cflag bits and a rate stand for: the inverse of ControlFlags.
LineSettings SettingsFromControlFlags(uint32_t cflag, uint32_t rate);

// "8N1": data bits, parity letter (N O E M S), stop bits (1, 1.5 or 2).
std::string FramingText(const LineSettings& settings);

// The Win32 framing codes as the settings hold them, for a line about a
// framing that cannot be used: "ByteSize 8, Parity 0, StopBits 1".
std::string FramingCodesText(const TargetDescriptor& descriptor);

// What a port runs at once it has been set, and its UART's base clock where
// it tells it (TIOCGSERIAL baud_base: the rate at divisor 1; 0 when the port
// does not tell, as a pty and some USB adapters).
struct TakenLine {
  LineSettings settings;
  uint32_t baud_base = 0;
  // A pty holds its data bits at eight and parity off whatever is asked:
  // its framing tells nothing.
  bool framing_known = true;
};

// Reads the port's settings back. Returns 0 or an errno.
int ReadTakenLine(int fd, TakenLine* taken);

// The rate a UART with this base clock makes for `rate`: the base over the
// nearest whole divisor, which is at least 1.
uint32_t DivisorOf(uint32_t rate, uint32_t baud_base);
double DivisorRate(uint32_t rate, uint32_t baud_base);
// How far that is from `rate`, in percent (positive: faster).
double RateErrorPercent(uint32_t rate, uint32_t baud_base);

// A receiver samples each bit in its middle, on a clock of 16 ticks a bit,
// and the start edge is found to within a tick: over the 9.5 bits from the
// start edge to the middle of an 8N1 stop bit the two ends may drift apart
// by (0.5 - 1/16) / 9.5 = 4.6 % before the stop bit is sampled wrong. The
// controller's own clock and the line's edges take part of that; 3 % on the
// host's side leaves them the rest. Above 1 % the run goes on with a warning.
inline constexpr double kRateErrorLimitPercent = 3.0;
inline constexpr double kRateErrorWarningPercent = 1.0;

// What the port took against what was asked.
struct LineVerdict {
  enum class Kind { kTaken, kWarning, kRefused };
  Kind kind = Kind::kTaken;
  std::string line;  // the line for standard error, without its end; empty when taken
};

// Rate, framing and flow control as read back, then the divisor's error
// where the port tells its clock. `path` names the port in the line.
LineVerdict CheckTakenLine(const std::string& path, const LineSettings& asked, const TakenLine& taken);

// The modem-line bits of TIOCMGET, or nothing for a port that has none (a pty).
using ModemLines = std::optional<int>;

// Why a line takes no bytes, as the failure line of a write or a drain says it.
std::string StallCause(bool rts_cts, ModemLines modem_lines);

}  // namespace driver

#endif
