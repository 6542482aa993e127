// What the driver makes of the settings a port took: the read-back against
// what was asked, the divisor's error where the port tells its clock, and
// the cause named when a line does not move.
#include "driver/line_settings.h"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using driver::LineSettings;
using driver::LineVerdict;
using driver::TakenLine;
using Kind = LineVerdict::Kind;

// The expected messages below spell this path out, so the two must change together.
constexpr char kPort[] = "/dev/ttyS1";

// With only a rate given this is 8N1 without flow control, which the framing case below relies on.
// The stop bits are left at the default of LineSettings.
LineSettings Line(uint32_t rate, bool rts_cts = false, uint8_t data_bits = 8,
                  driver::Parity parity = driver::Parity::kNone) {
  LineSettings settings;
  settings.rate = rate;
  settings.rts_cts = rts_cts;
  settings.data_bits = data_bits;
  settings.parity = parity;
  return settings;
}

struct CheckCase {
  const char* what;
  LineSettings asked;
  // Holds the settings read back, then the UART's base clock, where 0 means the port does not tell
  // it. The pty rows also set the last member to false.
  TakenLine taken;
  Kind kind;
  // Empty for kTaken, where the verdict must have no text. Empty for kRefused means that only the
  // kind is checked.
  std::string line;  // the whole line, or for a warning the part that must be in it
};

// The rate the UART makes is its clock divided by the nearest whole divisor. For 56000 on 115200
// the quotient 2.06 gives divisor 2, so 57600 bit/s, 2.86 % fast. Up to 1 % off is quiet, above
// that up to and including 3 % warns, and beyond it is refused: on 100000 bit/s, clocks of 101000,
// 103000 and 103010 fall on either side of those limits. A read-back rate that differs from the
// one asked is refused as not taken, whatever the divisor would give.
const CheckCase kChecks[] = {
    {"a pty takes the rate and tells no clock", Line(921600), {Line(921600), 0, false}, Kind::kTaken, ""},
    {"an 8250 clock raised so that the rate is exact", Line(921600), {Line(921600), 921600}, Kind::kTaken, ""},
    {"an 8250 that kept its old rate beyond its clock", Line(921600), {Line(115200), 115200}, Kind::kRefused,
     "QUENTRAL: /dev/ttyS1 did not take the rate: asked for 921600 bit/s, the port runs at 115200 bit/s "
     "(its UART clock allows at most 115200 bit/s, TIOCGSERIAL baud_base)"},
    {"a USB adapter that put 9600 in", Line(4000000), {Line(9600), 24000000}, Kind::kRefused,
     "QUENTRAL: /dev/ttyS1 did not take the rate: asked for 4000000 bit/s, the port runs at 9600 bit/s "
     "(TIOCGSERIAL baud_base 24000000)"},
    {"a port that does not tell its clock", Line(4000000), {Line(9600), 0}, Kind::kRefused,
     "QUENTRAL: /dev/ttyS1 did not take the rate: asked for 4000000 bit/s, the port runs at 9600 bit/s"},
    {"106338 on a 115200 clock: divisor 1, 8.33 % fast", Line(106338), {Line(106338), 115200}, Kind::kRefused,
     "QUENTRAL: /dev/ttyS1 cannot make 106338 bit/s: its UART runs at 115200 bit/s (TIOCGSERIAL baud_base 115200 / "
     "divisor 1), 8.33 % off, beyond the 3.00 % a receiver takes"},
    {"120000 on a 115200 clock: 4 % slow", Line(120000), {Line(120000), 115200}, Kind::kRefused,
     "QUENTRAL: /dev/ttyS1 cannot make 120000 bit/s: its UART runs at 115200 bit/s (TIOCGSERIAL baud_base 115200 / "
     "divisor 1), -4.00 % off, beyond the 3.00 % a receiver takes"},
    {"56000 on a 115200 clock: divisor 2, 2.86 % fast", Line(56000), {Line(56000), 115200}, Kind::kWarning,
     "QUENTRAL: warning: /dev/ttyS1 makes 57600 bit/s (TIOCGSERIAL baud_base 115200 / divisor 2), 2.86 % off for "
     "the 56000 bit/s asked; within the 3.00 % a receiver takes"},
    {"exactly the limit warns", Line(100000), {Line(100000), 103000}, Kind::kWarning, "3.00 % off"},
    {"just beyond the limit fails", Line(100000), {Line(100000), 103010}, Kind::kRefused, ""},
    {"1 % and less is quiet", Line(100000), {Line(100000), 101000}, Kind::kTaken, ""},
    {"921600 on a 24 MHz adapter clock: 0.16 %", Line(921600), {Line(921600), 24000000}, Kind::kTaken, ""},
    {"the framing read back differs", Line(115200, false, 7, driver::Parity::kEven), {Line(115200), 115200},
     Kind::kRefused, "QUENTRAL: /dev/ttyS1 did not take the framing: asked for 7E1, the port is set to 8N1"},
    {"a pty's framing is not compared", Line(115200, false, 7, driver::Parity::kEven), {Line(115200), 0, false},
     Kind::kTaken, ""},
    {"flow control dropped", Line(115200, true), {Line(115200, false), 115200}, Kind::kRefused,
     "QUENTRAL: /dev/ttyS1 did not take the flow control: asked for RTS/CTS on, the port has it off"},
    {"flow control kept", Line(115200, true), {Line(115200, true), 0, false}, Kind::kTaken, ""},
};

// The rows run in one test with EXPECT checks, so a failing row does not hide the later ones;
// c.what tells which row it was.
TEST(CheckTakenLine, ComparesTheReadBackThenTheDivisor) {
  for (const CheckCase& c : kChecks) {
    const LineVerdict verdict = driver::CheckTakenLine(kPort, c.asked, c.taken);
    EXPECT_EQ(verdict.kind, c.kind) << c.what << ": " << verdict.line;
    if (c.kind == Kind::kTaken) {
      EXPECT_EQ(verdict.line, "") << c.what;
    } else if (c.kind == Kind::kWarning || c.line.empty()) {
      // Searching for an empty string always succeeds, so a refused row without text passes here
      // on its kind alone.
      EXPECT_NE(verdict.line.find(c.line), std::string::npos) << c.what << ": " << verdict.line;
    } else {
      EXPECT_EQ(verdict.line, c.line) << c.what;
    }
  }
}

struct ErrorCase {
  uint32_t rate, baud_base, divisor;
  // Signed: positive when the UART runs faster than asked, negative when slower.
  double percent;
};

// The divisor never goes below 1. For 921600 on a 115200 clock the quotient is 0.125, yet the
// divisor stays 1 and the UART makes 115200, which is 87.5 % slow. For 921600 on 24000000 the
// quotient 26.04 gives 26, so about 923077 bit/s, 0.16 % fast.
const ErrorCase kErrors[] = {
    {115200, 115200, 1, 0.0},      {921600, 921600, 1, 0.0},     {115200, 921600, 8, 0.0},
    {106338, 115200, 1, 8.333},    {56000, 115200, 2, 2.857},    {921600, 24000000, 26, 0.160},
    {115200, 24000000, 208, 0.160}, {3000000, 24000000, 8, 0.0},  {921600, 115200, 1, -87.5},
    {9600, 115200, 12, 0.0},       {1, 115200, 115200, 0.0},     {4000000, 1843200, 1, -53.92},
};

TEST(RateErrorPercent, IsTheNearestWholeDivisorsDistance) {
  for (const ErrorCase& c : kErrors) {
    EXPECT_EQ(driver::DivisorOf(c.rate, c.baud_base), c.divisor) << c.rate << " on " << c.baud_base;
    // The table gives rounded percentages, such as 8.333, so an exact comparison would fail.
    EXPECT_NEAR(driver::RateErrorPercent(c.rate, c.baud_base), c.percent, 0.01) << c.rate << " on " << c.baud_base;
  }
}

// Goes through all 80 combinations of data bits, parity, stop bits and flow control, so two
// settings that were mapped to the same flags would show up as a wrong read-back.
TEST(SettingsFromControlFlags, UndoesControlFlags) {
  using driver::Parity;
  for (uint8_t bits = 5; bits <= 8; ++bits) {
    for (Parity parity : {Parity::kNone, Parity::kOdd, Parity::kEven, Parity::kMark, Parity::kSpace}) {
      for (bool two : {false, true}) {
        for (bool rts_cts : {false, true}) {
          LineSettings asked = Line(57600, rts_cts, bits, parity);
          // Set separately because Line() has no parameter for the stop bits.
          asked.stop_bits = two ? driver::StopBits::kTwo : driver::StopBits::kOne;
          const LineSettings back = driver::SettingsFromControlFlags(driver::ControlFlags(asked), 57600);
          // The framing text carries data bits, parity and stop bits together, as in 7E1, so one
          // comparison covers all three. Flow control is not part of it and needs its own check.
          EXPECT_EQ(driver::FramingText(back), driver::FramingText(asked));
          EXPECT_EQ(back.rts_cts, rts_cts) << driver::FramingText(asked);
          EXPECT_EQ(back.rate, 57600u);
        }
      }
    }
  }
}

struct StallCase {
  bool rts_cts;
  // No value means the port has no modem lines to read; 0 means they were read and none is high.
  // The two lead to different causes.
  driver::ModemLines lines;
  const char* cause;
};

// The row with DSR and CD high but CTS low gives the same cause as no line high, so only CTS
// decides. With flow control off the level of CTS changes nothing, since the UART does not wait
// for it.
const StallCase kStalls[] = {
    {true, 0, "the controller holds CTS low (flow control on)"},
    {true, TIOCM_DSR | TIOCM_CD, "the controller holds CTS low (flow control on)"},
    {true, TIOCM_CTS, "the UART sent nothing although CTS is high (flow control on)"},
    {false, 0, "the UART sent nothing (flow control off)"},
    {false, TIOCM_CTS, "the UART sent nothing (flow control off)"},
    // A pty: no modem lines, so no word about CTS either way.
    {true, std::nullopt, "the port took nothing more (flow control on; the port has no modem lines to show CTS)"},
    {false, std::nullopt, "the port took nothing more (flow control off)"},
};

TEST(StallCause, NamesCtsOnlyWhereThePortShowsIt) {
  for (const StallCase& c : kStalls) EXPECT_EQ(driver::StallCause(c.rts_cts, c.lines), c.cause);
}

}  // namespace
