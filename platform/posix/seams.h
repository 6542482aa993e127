// The seams of the POSIX platform layer: what the executable, the drivers and
// the tests plug into it. The system itself never includes this header.
#ifndef KRT_PLATFORM_POSIX_SEAMS_H
#define KRT_PLATFORM_POSIX_SEAMS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "win32_api.h"

namespace platform {

// One clock for every pause and every timeout, in microseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowMicros() = 0;  // monotonic
  virtual void SleepMicros(uint64_t micros) = 0;
};

// The monotonic clock of the machine.
class RealClock final : public Clock {
 public:
  uint64_t NowMicros() override;
  void SleepMicros(uint64_t micros) override;
};

// Time that moves only when someone sleeps or advances it.
class VirtualClock final : public Clock {
 public:
  uint64_t NowMicros() override { return now_; }
  void SleepMicros(uint64_t micros) override { now_ += micros; }
  void AdvanceTo(uint64_t micros) {
    if (micros > now_) now_ = micros;
  }
  uint64_t NowMillis() const { return now_ / 1000; }

 private:
  uint64_t now_ = 0;
};

// The clock in use; the real one unless a test installed another.
Clock& CurrentClock();
// Installs a clock (nullptr restores the real one). The caller keeps it alive.
void SetClock(Clock* clock);

// One open handle on a device, as a driver serves it.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // Serves one control request. `in` and `out` are the system copies of the
  // caller's buffers. Returns ERROR_SUCCESS with *returned set (at most
  // out_size), or the Win32 error code of the failure.
  virtual DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                        DWORD* returned) = 0;
};

// Opens a device for CreateFileA. Returns the open handle, or nullptr with
// *error set to the Win32 error code.
using DeviceOpener = std::function<std::unique_ptr<DeviceFile>(DWORD access, DWORD share, DWORD* error)>;

// The device table behind "\\.\NAME" (names compared without regard to case).
void RegisterDevice(const std::string& name, DeviceOpener opener);
void UnregisterDevice(const std::string& name);
// Handles still open on any device; a test checks that a run closed its own.
int OpenDeviceHandleCount();

// Where debugger output and message boxes go: by default standard error,
// one write per line.
using TextSink = std::function<void(std::string_view text)>;
void SetDebugOutputSink(TextSink sink);  // empty restores the default
void SetMessageBoxSink(TextSink sink);   // empty restores the default
// Message boxes shown by this process so far; the framework's exit status.
int MessageBoxCount();
void ResetMessageBoxCount();

// Writes all of `text` to a file descriptor in one call where it can; to
// standard error through StandardError(), which a stalled reader cannot hold.
void WriteAll(int fd, std::string_view text);

}  // namespace platform

#endif
