// One attached target: a serial port opened for this process alone, with the
// H4 framing on it.
#ifndef KRT_DRIVER_SERIAL_TARGET_H
#define KRT_DRIVER_SERIAL_TARGET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "driver/btsnoop.h"
#include "driver/h4_reassembler.h"
#include "driver/line_settings.h"
#include "driver/port_claim.h"
#include "platform/posix/seams.h"

namespace driver {

// The line that says why a step on a port failed ("cannot open <path>: <reason>"),
// without a line feed.
std::string PortFailureText(const std::string& path, const char* step, int err);

class SerialTarget {
 public:
  // Opens `path` through the run's `claims` (exclusive use for the whole
  // run) and configures it. On failure returns nullptr with *error set to a
  // Win32 error code, having written one line to standard error that names
  // the device file and the OS error. Every command sent and every packet
  // received goes to `capture` when it is given (it must outlive the target).
  static std::unique_ptr<SerialTarget> Open(const std::string& path, const LineSettings& settings, DWORD* error,
                                            PortClaims& claims, BtsnoopWriter* capture = nullptr);

  // Whether a run could open `path` now: it is opened and claimed as an attach
  // claims it, asked for its line settings (a serial device answers), then
  // let go; nothing is configured or sent. Returns 0, or the errno of the step that
  // failed, which *step then names as a failure line says it.
  static int Probe(const std::string& path, const char** step);

  SerialTarget(const SerialTarget&) = delete;
  SerialTarget& operator=(const SerialTarget&) = delete;
  // Closes the port as Close() does.
  ~SerialTarget();

  // Writes the command indicator and the packet, whole. Returns a Win32 code.
  DWORD SendCommand(std::span<const uint8_t> packet);

  // Places one event, cut to `out`, waiting up to `timeout_ms`; *placed is 0
  // when none came in time. Returns a Win32 code.
  DWORD ReadEvent(std::span<uint8_t> out, uint32_t timeout_ms, size_t* placed);

  // Waits, for a bounded time, until everything written has left the port,
  // then closes it; what could not leave in time is discarded. Returns a
  // Win32 code: ERROR_SEM_TIMEOUT when output was discarded.
  DWORD Close();

 private:
  SerialTarget(int fd, const LineSettings& settings, BtsnoopWriter* capture);

  DWORD DrainOutput();
  void LetTheLineSettle();
  DWORD ReadAvailable();
  uint64_t WireTimeMicros(size_t bytes) const;

  int fd_;
  LineSettings settings_;
  H4Reassembler reassembler_;
  BtsnoopWriter* capture_;
  // When the last byte written is on the wire at the latest, on the one clock.
  uint64_t line_busy_until_ = 0;
};

}  // namespace driver

#endif
