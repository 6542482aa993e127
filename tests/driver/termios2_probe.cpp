/*
 * Copies the kernel's termios2 record into a plain struct, so that callers can include
 * <termios.h>, whose definitions clash with those of <asm/termbits.h>.
 */
#include "termios2_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

const uint32_t kTermios2RateMask = CBAUD;
const uint32_t kTermios2OtherRate = BOTHER;

std::optional<Termios2Snapshot> ReadTermios2(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
  return Termios2Snapshot{tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, tio.c_ispeed, tio.c_ospeed,
                          tio.c_cc[VMIN], tio.c_cc[VTIME]};
}
