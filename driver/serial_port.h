// A serial port for one attach, and nothing of HCI: claimed for the run,
// configured and read back, written with a deadline, drained and settled
// before it is let go, and a line that does not move named with its cause.
#ifndef KRT_DRIVER_SERIAL_PORT_H
#define KRT_DRIVER_SERIAL_PORT_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "driver/byte_port.h"
#include "driver/line_settings.h"
#include "driver/port_claim.h"

namespace driver {

// The line that says why a step on a port failed ("cannot open <path>: <reason>"),
// without a line feed; a refusal that names a holder says it in its own words.
std::string PortFailureText(const std::string& path, const char* step, int err);
std::string PortFailureText(const std::string& path, const PortRefusal& refusal);

class SerialPort final : public BytePort {
 public:
  // Opens `path` through the run's `claims` (exclusive use for the whole
  // run) and configures it, then reads back what the port took: a rate,
  // framing or flow control that it did not take, or a divisor too far from
  // the rate, fails with ERROR_NOT_SUPPORTED. On failure returns nullptr with
  // *error set to a Win32 error code, having written one line to standard
  // error that names the device file and the OS error or what was asked and
  // what the port took.
  static std::unique_ptr<SerialPort> Open(const std::string& path, const LineSettings& settings, DWORD* error,
                                          PortClaims& claims);

  // Whether a run could claim `path` now: it is opened as an attach opens it
  // and refused where someone else holds it (OpenUnheldPort), then let go;
  // nothing on the port changes: no flag, no setting, no discarded byte.
  // Returns a refusal with err 0 when the port is free.
  static PortRefusal TryClaim(const std::string& path);

  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  // Closes this attach's descriptor; the run's claim on the port stays.
  ~SerialPort() override;

  const std::string& name() const override { return path_; }
  int readable_fd() const override { return fd_; }
  DWORD ReadNow(std::span<uint8_t> into, size_t* got) override;
  DWORD Write(std::span<const uint8_t> bytes) override;
  // Drains, then lets the line settle; output still queued after the drain's
  // bound is discarded, since it would hold the close up for as long as the
  // kernel's closing wait, which has no bound on a wedged line.
  DWORD LetOutputLeave() override;

 private:
  SerialPort(int fd, const std::string& path, const LineSettings& settings)
      : fd_(fd), path_(path), settings_(settings) {}

  DWORD Drain();
  void Settle();
  // Writes the failure line of a write or a drain that made no progress,
  // with what the port's modem lines tell of the cause; once per attach.
  void ReportStall(const std::string& what);
  uint64_t WireTimeMicros(size_t bytes) const;

  int fd_;
  std::string path_;
  LineSettings settings_;
  // When the last byte written is on the wire at the latest, on the one clock.
  uint64_t line_busy_until_ = 0;
  bool stall_reported_ = false;
};

}  // namespace driver

#endif
