// What the H4 link needs of the port beneath it: bytes in and out, nothing of
// termios. The serial port is one; a test's fake port is another.
#ifndef KRT_DRIVER_BYTE_PORT_H
#define KRT_DRIVER_BYTE_PORT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/posix/win32_api.h"

namespace driver {

class BytePort {
 public:
  virtual ~BytePort() = default;

  // The port's name in the lines that a failure writes (its device file).
  virtual const std::string& name() const = 0;

  // A descriptor that poll() finds readable when ReadNow has bytes to give or
  // the line has gone (POLLHUP, POLLERR).
  virtual int readable_fd() const = 0;

  // Takes what the port holds now, at most `into.size()` bytes, without
  // waiting: ERROR_SUCCESS with *got 0 when it holds nothing,
  // ERROR_DEVICE_NOT_CONNECTED once the line has gone. Called from the
  // link's reader alone.
  virtual DWORD ReadNow(std::span<uint8_t> into, size_t* got) = 0;

  // Writes `bytes` whole within a deadline that the line's rate sets; a line
  // that does not take them fails with ERROR_SEM_TIMEOUT and one line that
  // says why. Called by one writer at a time.
  virtual DWORD Write(std::span<const uint8_t> bytes) = 0;

  // Before the port is let go: waits, for a bounded time, until what was
  // written has left, and discards what could not (ERROR_SEM_TIMEOUT).
  virtual DWORD LetOutputLeave() = 0;
};

}  // namespace driver

#endif
