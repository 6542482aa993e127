// The kernel's termios2 is the only way to set an arbitrary rate (BOTHER), and
// its header clashes with <termios.h>: this file is the one that includes it.
#include "driver/line_settings.h"

#include <asm/termbits.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace driver {
namespace {

// Win32 codes, in order: DCB ByteSize 5..8, Parity 0..4, StopBits 0..2.
constexpr uint8_t kMinDataBits = 5;
constexpr uint8_t kMaxDataBits = 8;
// The descriptor's code is the index here, and SettingsFromControlFlags casts an index of
// kParityFlags back to Parity: the parity tables and the enum must keep one order.
constexpr Parity kParityCodes[] = {Parity::kNone, Parity::kOdd, Parity::kEven, Parity::kMark, Parity::kSpace};
constexpr StopBits kStopBitCodes[] = {StopBits::kOne, StopBits::kOneAndAHalf, StopBits::kTwo};
constexpr const char* kStopBitTexts[] = {"1", "1.5", "2"};

// Indexed by data bits less kMinDataBits: 8 gives index 3, CS8.
constexpr tcflag_t kDataBitFlags[] = {CS5, CS6, CS7, CS8};
// CMSPAR makes the parity bit a fixed one: 1 with PARODD, 0 without.
constexpr tcflag_t kParityFlags[] = {
    0,                              // none
    PARENB | PARODD,                // odd
    PARENB,                         // even
    PARENB | CMSPAR | PARODD,       // mark
    PARENB | CMSPAR,                // space
};

constexpr unsigned kStartBits = 1;
constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};

std::string Rate(uint32_t rate) { return std::to_string(rate) + " bit/s"; }

std::string Percent(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f %%", value);
  return text;
}

// What the port's clock says, for the line that refuses a rate.
std::string ClockNote(uint32_t asked, uint32_t baud_base) {
  // 0 stands for a port that does not tell its clock, so the line says nothing of it.
  if (baud_base == 0) return "";
  if (asked > baud_base) return " (its UART clock allows at most " + Rate(baud_base) + ", TIOCGSERIAL baud_base)";
  return " (TIOCGSERIAL baud_base " + std::to_string(baud_base) + ")";
}

}  // namespace

std::optional<LineSettings> LineSettingsFrom(const TargetDescriptor& descriptor) {
  // These bounds are what makes the table lookups below and in ControlFlags valid, and a rate of 0
  // would be a division by zero in DivisorOf.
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

// 8N1 gives 1 + 8 + 0 + 1 = 10 bits, 8E2 gives 1 + 8 + 1 + 2 = 12.
unsigned BitsPerCharacter(const LineSettings& settings) {
  const unsigned parity_bits = settings.parity == Parity::kNone ? 0 : 1;
  // 1.5 is never made (WhatNoPortMakes); it counts as the two it would be.
  const unsigned stop_bits = settings.stop_bits == StopBits::kOne ? 1 : 2;
  return kStartBits + settings.data_bits + parity_bits + stop_bits;
}

// Takes data_bits from 5 to 8 as given: the table index is not checked here, LineSettingsFrom has
// done it.
uint32_t ControlFlags(const LineSettings& settings) {
  return CREAD | CLOCAL | kDataBitFlags[settings.data_bits - kMinDataBits] |
         kParityFlags[static_cast<size_t>(settings.parity)] | (settings.stop_bits == StopBits::kOne ? 0 : CSTOPB) |
         (settings.rts_cts ? CRTSCTS : 0);
}

std::string WhatNoPortMakes(const LineSettings& settings) {
  if (settings.stop_bits != StopBits::kOneAndAHalf) return "";
  return "1.5 stop bits (StopBits 1): a serial port here makes one or two (StopBits 0 or 2)";
}

int ApplyLineSettings(int fd, const LineSettings& settings) {
  struct termios2 tio {};
  // Read first, so that the fields not set below, such as the other control characters, keep the
  // values the port had.
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  // Raw: no input or output processing, no echo, no signals, no software flow control.
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  // Assigned whole, not or-ed in, so no earlier framing bit or HUPCL survives; BOTHER makes the
  // kernel take the rate from the two speed fields as plain numbers.
  tio.c_cflag = ControlFlags(settings) | BOTHER;  // and not HUPCL
  tio.c_ispeed = settings.rate;
  tio.c_ospeed = settings.rate;
  // With VMIN 1 and VTIME 0 a blocking read waits for the first byte, with no timer.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  // Success does not prove that the driver took every setting; ReadTakenLine and CheckTakenLine
  // find that out.
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

}  // namespace driver

namespace driver {

LineSettings SettingsFromControlFlags(uint32_t cflag, uint32_t rate) {
  LineSettings settings;
  settings.rate = rate;
  // Compared as a whole field under CSIZE, since CS5 is 0 and could not be found by testing a bit.
  for (size_t i = 0; i < std::size(kDataBitFlags); ++i) {
    if ((cflag & CSIZE) == kDataBitFlags[i]) settings.data_bits = static_cast<uint8_t>(kMinDataBits + i);
  }
  // PARODD or CMSPAR without PARENB matches no row, and the parity then stays at its default,
  // none.
  const uint32_t parity = cflag & (PARENB | PARODD | CMSPAR);
  for (size_t i = 0; i < std::size(kParityFlags); ++i) {
    if (parity == kParityFlags[i]) settings.parity = static_cast<Parity>(i);
  }
  // CSTOPB has two states, so kOneAndAHalf does not survive the way through ControlFlags and back:
  // it returns as kTwo.
  settings.stop_bits = (cflag & CSTOPB) ? StopBits::kTwo : StopBits::kOne;
  settings.rts_cts = (cflag & CRTSCTS) != 0;
  return settings;
}

std::string FramingText(const LineSettings& settings) {
  return std::to_string(settings.data_bits) + kParityLetters[static_cast<size_t>(settings.parity)] +
         kStopBitTexts[static_cast<size_t>(settings.stop_bits)];
}

std::string FramingCodesText(const TargetDescriptor& descriptor) {
  return "ByteSize " + std::to_string(descriptor.byte_size) + ", Parity " + std::to_string(descriptor.parity) +
         ", StopBits " + std::to_string(descriptor.stop_bits);
}

int ReadTakenLine(int fd, TakenLine* taken) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  taken->settings = SettingsFromControlFlags(tio.c_cflag, tio.c_ospeed);
  struct stat status {};
  // Slave ptys have majors 136 to 143. When fstat fails the major is 0, outside that range, and
  // the framing counts as known.
  const unsigned major_number = ::fstat(fd, &status) == 0 ? major(status.st_rdev) : 0;
  taken->framing_known = !(S_ISCHR(status.st_mode) && major_number >= UNIX98_PTY_SLAVE_MAJOR &&
                           major_number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT);
  // A port without the request (a pty) does not tell its clock.
  struct serial_struct serial {};
  // baud_base is a signed int: the test for a positive value comes before the cast, so a negative
  // one becomes 0, not a huge clock.
  taken->baud_base = ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.baud_base > 0
                         ? static_cast<uint32_t>(serial.baud_base)
                         : 0;
  return 0;
}

// Adding half the rate rounds to the nearest divisor, in 64 bits so that the sum cannot overflow.
// Base 1500000 at 115200: 1557600 / 115200 gives 13. At 4000000 the quotient is 0 and becomes 1.
// The rate must not be 0.
uint32_t DivisorOf(uint32_t rate, uint32_t baud_base) {
  const uint64_t divisor = (uint64_t{baud_base} + rate / 2) / rate;
  return divisor == 0 ? 1 : static_cast<uint32_t>(divisor);
}

double DivisorRate(uint32_t rate, uint32_t baud_base) {
  return static_cast<double>(baud_base) / DivisorOf(rate, baud_base);
}

// Base 1500000 at 115200: divisor 13 makes about 115385 bit/s, an error of +0.16 %.
double RateErrorPercent(uint32_t rate, uint32_t baud_base) {
  return (DivisorRate(rate, baud_base) - rate) * 100.0 / rate;
}

// The first mismatch decides, and its line is the only one returned. The divisor is judged last,
// because a port can report the asked rate while its clock makes another.
LineVerdict CheckTakenLine(const std::string& path, const LineSettings& asked, const TakenLine& taken) {
  using Kind = LineVerdict::Kind;
  const LineSettings& got = taken.settings;
  if (got.rate != asked.rate) {
    return {Kind::kRefused, "QUENTRAL: " + path + " did not take the rate: asked for " + Rate(asked.rate) +
                                ", the port runs at " + Rate(got.rate) + ClockNote(asked.rate, taken.baud_base)};
  }
  // One comparison of texts covers data bits, parity and stop bits. A request for 1.5 stop bits
  // would fail here, as the port reads back 1 or 2.
  if (taken.framing_known && FramingText(got) != FramingText(asked)) {
    return {Kind::kRefused, "QUENTRAL: " + path + " did not take the framing: asked for " + FramingText(asked) +
                                ", the port is set to " + FramingText(got)};
  }
  if (got.rts_cts != asked.rts_cts) {
    return {Kind::kRefused, "QUENTRAL: " + path + " did not take the flow control: asked for RTS/CTS " +
                                (asked.rts_cts ? "on" : "off") + ", the port has it " + (got.rts_cts ? "on" : "off")};
  }
  if (taken.baud_base == 0) return {};
  const double error = RateErrorPercent(asked.rate, taken.baud_base);
  // Too fast and too slow count alike. With base 1500000, 115200 is 0.16 % off and passes, 110000
  // runs at 107143 (-2.60 %) and brings the warning, 921600 runs at 750000 (-18.62 %) and is
  // refused.
  if (std::fabs(error) <= kRateErrorWarningPercent) return {};
  const std::string made = Rate(static_cast<uint32_t>(std::lround(DivisorRate(asked.rate, taken.baud_base)))) +
                           " (TIOCGSERIAL baud_base " + std::to_string(taken.baud_base) + " / divisor " +
                           std::to_string(DivisorOf(asked.rate, taken.baud_base)) + "), " + Percent(error) + " off";
  if (std::fabs(error) > kRateErrorLimitPercent) {
    return {Kind::kRefused, "QUENTRAL: " + path + " cannot make " + Rate(asked.rate) + ": its UART runs at " + made +
                                ", beyond the " + Percent(kRateErrorLimitPercent) + " a receiver takes"};
  }
  return {Kind::kWarning, "QUENTRAL: warning: " + path + " makes " + made + " for the " + Rate(asked.rate) +
                              " asked; within the " + Percent(kRateErrorLimitPercent) + " a receiver takes"};
}

std::string StallCause(bool rts_cts, ModemLines modem_lines) {
  // Tests whether the port has modem lines at all, not their value: a held 0 means that every line
  // is low, and goes on to the CTS test.
  if (!modem_lines) {
    // A pty has no modem lines: nothing can be said of CTS.
    return rts_cts ? "the port took nothing more (flow control on; the port has no modem lines to show CTS)"
                   : "the port took nothing more (flow control off)";
  }
  // Comes before the look at CTS, which does not hold the UART back while flow control is off.
  if (!rts_cts) return "the UART sent nothing (flow control off)";
  if (!(*modem_lines & TIOCM_CTS)) return "the controller holds CTS low (flow control on)";
  return "the UART sent nothing although CTS is high (flow control on)";
}

}  // namespace driver
