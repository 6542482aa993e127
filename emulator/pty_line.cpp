/*
 * Converts between a HostLine and the kernel's termios2 flags. Reading and writing share the table
 * of character sizes, while parity has one function for each direction.
 */
#include "emulator/pty_line.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <array>
#include <utility>

namespace emulator {
namespace {

constexpr std::array<std::pair<tcflag_t, uint8_t>, 4> kSizes = {{{CS5, 5}, {CS6, 6}, {CS7, 7}, {CS8, 8}}};

// Without PARENB the other parity bits do not count. CMSPAR makes the parity bit constant, turning
// odd into mark and even into space.
Parity ParityOf(tcflag_t cflag) {
  if (!(cflag & PARENB)) return Parity::kNone;
  const bool odd = (cflag & PARODD) != 0;
  if (cflag & CMSPAR) return odd ? Parity::kMark : Parity::kSpace;
  return odd ? Parity::kOdd : Parity::kEven;
}

tcflag_t ParityFlags(Parity parity) {
  switch (parity) {
    case Parity::kNone: return 0;
    case Parity::kOdd: return PARENB | PARODD;
    case Parity::kEven: return PARENB;
    case Parity::kMark: return PARENB | PARODD | CMSPAR;
    case Parity::kSpace: return PARENB | CMSPAR;
  }
  return 0;
}

}  // namespace

std::optional<HostLine> ReadTerminalLine(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
  HostLine host;
  // termios2 holds the speed as a plain number, so no table of rates is needed.
  host.line.rate = t.c_ospeed;
  for (const auto& [flag, bits] : kSizes) {
    if ((t.c_cflag & CSIZE) == flag) host.line.framing.byte_size = bits;
  }
  host.line.framing.parity = ParityOf(t.c_cflag);
  host.line.framing.stop_bits = (t.c_cflag & CSTOPB) ? StopBits::kTwo : StopBits::kOne;
  host.flow_control = (t.c_cflag & CRTSCTS) != 0;
  return host;
}

bool WriteTerminalLine(int fd, const HostLine& host) {
  termios2 t{};
  // Read first so that the fields not set below keep their present values.
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  // BOTHER makes the kernel take the rates from c_ispeed and c_ospeed; the shifted copy does this
  // for input.
  t.c_cflag = CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT) | ParityFlags(host.line.framing.parity);
  for (const auto& [flag, bits] : kSizes) {
    if (bits == host.line.framing.byte_size) t.c_cflag |= flag;
  }
  // One flag cannot express 1.5 stop bits, so they are set as two and read back as kTwo.
  if (host.line.framing.stop_bits != StopBits::kOne) t.c_cflag |= CSTOPB;
  if (host.flow_control) t.c_cflag |= CRTSCTS;
  t.c_ispeed = host.line.rate;
  t.c_ospeed = host.line.rate;
  // A blocking read waits for one byte, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace emulator
