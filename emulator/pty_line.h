// The terminal settings of a serial line, arbitrary rates included. The
// kernel's termios2 lives in pty_line.cpp alone: its header clashes with
// <termios.h>.
#ifndef KRT_EMULATOR_PTY_LINE_H
#define KRT_EMULATOR_PTY_LINE_H

#include <optional>

#include "emulator/line.h"

namespace emulator {

// The settings of the terminal behind `fd`; on a pty master, those that the
// host gave the slave.
std::optional<HostLine> ReadTerminalLine(int fd);
// Puts the terminal behind `fd` into raw mode with these settings.
bool WriteTerminalLine(int fd, const HostLine& host);

}  // namespace emulator

#endif
