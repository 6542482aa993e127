// One attached target: a serial port opened for this process alone, with the
// H4 framing on it. A reader thread of its own reads the port all the time,
// as a serial driver's receive interrupt does, and keeps the events for the
// event requests; commands are written on the caller's thread.
#ifndef KRT_DRIVER_SERIAL_TARGET_H
#define KRT_DRIVER_SERIAL_TARGET_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/btsnoop.h"
#include "driver/event_queue.h"
#include "driver/h4_reassembler.h"
#include "driver/line_settings.h"
#include "driver/port_claim.h"
#include "platform/posix/seams.h"

namespace driver {

// The line that says why a step on a port failed ("cannot open <path>: <reason>"),
// without a line feed; a refusal that names a holder says it in its own words.
std::string PortFailureText(const std::string& path, const char* step, int err);
std::string PortFailureText(const std::string& path, const PortRefusal& refusal);

class SerialTarget {
 public:
  // Opens `path` through the run's `claims` (exclusive use for the whole
  // run) and configures it, then reads back what the port took: a rate,
  // framing or flow control that it did not take, or a divisor too far from
  // the rate, fails with ERROR_NOT_SUPPORTED. On failure returns nullptr with
  // *error set to a Win32 error code, having written one line to standard
  // error that names the device file and the OS error or what was asked and
  // what the port took. Every command sent and every packet received goes to
  // `capture` when it is given (it must outlive the target).
  static std::unique_ptr<SerialTarget> Open(const std::string& path, const LineSettings& settings, DWORD* error,
                                            PortClaims& claims, BtsnoopWriter* capture = nullptr);

  // Whether a run could open `path` now: it is opened as an attach opens it
  // and refused where someone else holds it (OpenUnheldPort), then let go;
  // nothing on the port changes, no flag, no setting, no byte. Returns a
  // refusal with err 0 when the port is free.
  static PortRefusal Probe(const std::string& path);

  SerialTarget(const SerialTarget&) = delete;
  SerialTarget& operator=(const SerialTarget&) = delete;
  // Closes the port as Close() does.
  ~SerialTarget();

  // Writes the command indicator and the packet, whole. Returns a Win32 code.
  DWORD SendCommand(std::span<const uint8_t> packet);

  // Places the oldest event held, cut to `out`, waiting up to `timeout_ms`
  // for one; *placed is 0 when none came in time. Whatever had reached the
  // port when the wait ends is looked at before it says so. Once the line has
  // gone, the events held still come first, then its error. Returns a Win32
  // code: ERROR_OPERATION_ABORTED when the target was closed meanwhile.
  DWORD ReadEvent(std::span<uint8_t> out, uint32_t timeout_ms, size_t* placed);

  // Waits, for a bounded time, until everything written has left the port,
  // stops the reader, then closes the port; what could not leave in time is
  // discarded. Says on standard error how many events were dropped unread,
  // if any. Returns a Win32 code: ERROR_SEM_TIMEOUT when output was
  // discarded. Later calls do nothing.
  DWORD Close();

 private:
  SerialTarget(int fd, int wake_read, int wake_write, const std::string& path, const LineSettings& settings,
               BtsnoopWriter* capture);

  DWORD DrainOutput();
  // Writes the failure line of a write or a drain that made no progress,
  // with what the port's modem lines tell of the cause; once per attach.
  void ReportStall(const std::string& what);
  void LetTheLineSettle();
  uint64_t WireTimeMicros(size_t bytes) const;

  // Keeps the capture in the order of the line: what comes in while a
  // command goes out is recorded after the command (an answer cannot come
  // before it), each with the time it arrived.
  class SendRecord;
  struct HeldPacket {
    uint64_t stamp;
    uint8_t indicator;
    std::vector<uint8_t> packet;
  };

  // The reader's side.
  void ReadLoop();
  DWORD ReadAvailable(size_t* total);
  void TakePacket(uint8_t indicator, std::span<const uint8_t> packet);
  void Record(uint8_t indicator, std::span<const uint8_t> packet);
  // Has the reader read what the port holds now; the lock is held.
  void CatchUpWithReader(std::unique_lock<std::mutex>& lock);
  void WakeReader();
  bool StartReader();
  void StopReader();
  void ReportDroppedEvents();

  std::mutex write_mutex_;  // a command being written, against Close
  int fd_;
  int wake_read_;   // the reader's wake-up: readable when it has something to do
  int wake_write_;
  std::string path_;
  LineSettings settings_;
  BtsnoopWriter* capture_;
  // When the last byte written is on the wire at the latest, on the one clock.
  uint64_t line_busy_until_ = 0;
  bool stall_reported_ = false;

  H4Reassembler reassembler_;  // the reader's alone

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  EventQueue events_;
  bool reader_running_ = false;
  bool stopping_ = false;  // Close is stopping the reader: requests end
  DWORD line_error_ = ERROR_SUCCESS;  // why the reader stopped on its own
  bool sending_ = false;  // a command is going out: packets wait in held_
  std::vector<HeldPacket> held_;  // bounded by the traffic of one write's deadline
  // Catch-ups asked of the reader, and the last one it has made.
  uint64_t catch_ups_asked_ = 0;
  uint64_t catch_ups_made_ = 0;

  std::thread reader_;
};

}  // namespace driver

#endif
