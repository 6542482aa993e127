// Reads a tty's settings the way the kernel keeps them, without the C
// library's translation: what the far side of a pty really sees.
#ifndef KRT_TESTS_DRIVER_TERMIOS2_PROBE_H
#define KRT_TESTS_DRIVER_TERMIOS2_PROBE_H

#include <cstdint>
#include <optional>

struct Termios2Snapshot {
  uint32_t iflag, oflag, cflag, lflag;
  uint32_t ispeed, ospeed;
  uint8_t vmin, vtime;
};

std::optional<Termios2Snapshot> ReadTermios2(int fd);

// The rate field of c_cflag and its "rate in c_ospeed" value.
extern const uint32_t kTermios2RateMask;
extern const uint32_t kTermios2OtherRate;

#endif
