#include "driver/serial_port.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/posix/last_error.h"
#include "platform/posix/printable.h"
#include "platform/posix/seams.h"

namespace driver {
namespace {

constexpr uint64_t kMicrosPerMilli = 1000;
constexpr uint64_t kMicrosPerSecond = 1000000;
// Time granted beyond the wire time of a write or a drain, for a peer that
// holds CTS back for a while.
constexpr uint64_t kWriteSlackMicros = 1000 * kMicrosPerMilli;
constexpr int kDrainStepMillis = 2;
// A USB adapter still holds bytes in its own FIFO when the kernel's drain
// returns, and a pty's peer takes them only when it is scheduled: before the
// port is closed (and perhaps set to another rate) the line gets the wire
// time of what was written last and this much more.
constexpr uint64_t kSettleMicros = 20 * kMicrosPerMilli;

using platform::Win32ErrorFromErrno;

// The kernel's words for a port that another run holds do not say so.
constexpr char kInUseNote[] = " (the port is in use by another program)";

// Marks a failure as said for the run. A path that is not a terminal stays so
// for the whole run: false when its line was said before, at an earlier attach.
bool MarkSaid(const std::string& path, int err) {
  static std::mutex mutex;
  static std::set<std::string> paths;
  if (err != ENOTTY) return true;
  std::lock_guard lock(mutex);
  return paths.insert(path).second;
}

void ReportPortFailure(const std::string& path, const char* step, int err) {
  if (!MarkSaid(path, err)) return;
  platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: " + PortFailureText(path, step, err) + "\n"));
}

uint64_t Now() { return platform::CurrentClock().NowMicros(); }

int PollMillisUntil(uint64_t deadline) {
  const uint64_t now = Now();
  if (now >= deadline) return 0;
  const uint64_t millis = (deadline - now + kMicrosPerMilli - 1) / kMicrosPerMilli;
  return static_cast<int>(std::min<uint64_t>(millis, INT_MAX));
}

enum class Wait { kReady, kTimedOut, kGone };

// Waits on the machine's clock for `events`; the deadline is on the process's one clock.
Wait WaitFor(int fd, short events, uint64_t deadline, int* err) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, PollMillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *err = errno;
      return Wait::kGone;
    }
    if (ready == 0) return Wait::kTimedOut;
    if (entry.revents & events) return Wait::kReady;
    *err = EIO;
    return Wait::kGone;
  }
}

struct OpenStep {
  const char* name;  // as the failure line says it
  int (*run)(int fd, const LineSettings& settings);
};

// The steps after the port is claimed for the run (PortClaims), in order: raw
// mode and the framing, then nothing left over from before.
constexpr OpenStep kOpenSteps[] = {
    {"configure", [](int fd, const LineSettings& s) { return ApplyLineSettings(fd, s); }},
    {"flush", [](int fd, const LineSettings&) { return ::tcflush(fd, TCIFLUSH) == 0 ? 0 : errno; }},
};

// A kernel driver may keep its old rate, or put another in, without failing
// the request: what the port runs at is read back and compared.
DWORD CheckWhatThePortTook(int fd, const std::string& path, const LineSettings& settings) {
  TakenLine taken;
  if (const int err = ReadTakenLine(fd, &taken); err != 0) {
    ReportPortFailure(path, "read back the settings of", err);
    return Win32ErrorFromErrno(err);
  }
  const LineVerdict verdict = CheckTakenLine(path, settings, taken);
  if (verdict.kind != LineVerdict::Kind::kTaken) {
    platform::WriteAll(STDERR_FILENO, platform::PrintableLine(verdict.line + "\n"));
  }
  return verdict.kind == LineVerdict::Kind::kRefused ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
}

// What the port still holds to send; 0 where it cannot tell (a pty holds nothing).
int QueuedOutput(int fd) {
  int pending = 0;
  return ::ioctl(fd, TIOCOUTQ, &pending) == 0 ? pending : 0;
}

ModemLines ReadModemLines(int fd) {
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) != 0) return std::nullopt;
  return lines;
}

uint64_t Millis(uint64_t micros) { return micros / kMicrosPerMilli; }

}  // namespace

std::string PortFailureText(const std::string& path, const char* step, int err) {
  const char* note = Win32ErrorFromErrno(err) == ERROR_SHARING_VIOLATION ? kInUseNote : "";
  return "cannot " + std::string(step) + " " + path + ": " + std::strerror(err) + note;
}

std::string PortFailureText(const std::string& path, const PortRefusal& refusal) {
  return refusal.why.empty() ? PortFailureText(path, refusal.step, refusal.err) : RefusalText(path, refusal);
}

PortRefusal SerialPort::TryClaim(const std::string& path) {
  PortRefusal refusal;
  const int fd = OpenUnheldPort(path, &refusal);
  if (fd >= 0) ::close(fd);  // a plain close: the lock goes with it, nothing else was changed
  return refusal;
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& path, const LineSettings& settings, DWORD* error,
                                             PortClaims& claims) {
  if (const std::string refused = WhatNoPortMakes(settings); !refused.empty()) {
    platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: " + path + " cannot make " + refused + "\n"));
    *error = ERROR_NOT_SUPPORTED;
    return nullptr;
  }
  PortRefusal refusal;
  const int fd = claims.OpenForAttach(path, &refusal);
  if (fd < 0) {
    if (MarkSaid(path, refusal.err)) {
      platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: " + PortFailureText(path, refusal) + "\n"));
    }
    *error = Win32ErrorFromErrno(refusal.err);
    return nullptr;
  }
  std::unique_ptr<SerialPort> port(new SerialPort(fd, path, settings));
  for (const OpenStep& step : kOpenSteps) {
    if (const int err = step.run(fd, settings); err != 0) {
      ReportPortFailure(path, step.name, err);
      *error = Win32ErrorFromErrno(err);
      return nullptr;
    }
  }
  *error = CheckWhatThePortTook(fd, path, settings);
  if (*error != ERROR_SUCCESS) return nullptr;
  return port;
}

SerialPort::~SerialPort() { ::close(fd_); }

uint64_t SerialPort::WireTimeMicros(size_t bytes) const {
  return static_cast<uint64_t>(bytes) * BitsPerCharacter(settings_) * kMicrosPerSecond / settings_.rate;
}

DWORD SerialPort::ReadNow(std::span<uint8_t> into, size_t* got) {
  *got = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return ERROR_SUCCESS;
    }
    if (n == 0) return ERROR_DEVICE_NOT_CONNECTED;  // a tty reads end of file only after a hang-up
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return ERROR_SUCCESS;
    return Win32ErrorFromErrno(errno);
  }
}

DWORD SerialPort::Write(std::span<const uint8_t> bytes) {
  std::span<const uint8_t> left = bytes;
  const uint64_t start = Now();
  // Bytes written before that should have left long ago and have not: the
  // line does not move, and these would only queue behind them.
  if (line_busy_until_ != 0 && start > line_busy_until_ + kWriteSlackMicros) {
    if (const int queued = QueuedOutput(fd_); queued > 0) {
      ReportStall("write to " + path_ + " did not start: " + std::to_string(queued) +
                  " bytes written before are still queued " + std::to_string(Millis(start - line_busy_until_)) +
                  " ms after they were due");
      return ERROR_SEM_TIMEOUT;
    }
  }
  const uint64_t deadline = start + 2 * WireTimeMicros(left.size()) + kWriteSlackMicros;
  line_busy_until_ = std::max(line_busy_until_, start) + WireTimeMicros(left.size());
  while (!left.empty()) {
    const ssize_t written = ::write(fd_, left.data(), left.size());
    if (written > 0) {
      left = left.subspan(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return Win32ErrorFromErrno(errno);
    int err = 0;
    switch (WaitFor(fd_, POLLOUT, deadline, &err)) {
      case Wait::kReady: break;
      case Wait::kTimedOut:
        ReportStall("write to " + path_ + " did not complete in " + std::to_string(Millis(Now() - start)) + " ms (" +
                    std::to_string(bytes.size() - left.size()) + " of " + std::to_string(bytes.size()) +
                    " bytes taken)");
        return ERROR_SEM_TIMEOUT;
      case Wait::kGone: return Win32ErrorFromErrno(err);
    }
  }
  return ERROR_SUCCESS;
}

DWORD SerialPort::LetOutputLeave() {
  const DWORD drained = Drain();
  if (drained == ERROR_SUCCESS) {
    Settle();
  } else {
    ::tcflush(fd_, TCOFLUSH);
  }
  return drained;
}

void SerialPort::ReportStall(const std::string& what) {
  if (stall_reported_) return;  // one line per attach names it
  stall_reported_ = true;
  platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: " + what + ": " +
                                                              StallCause(settings_.rts_cts, ReadModemLines(fd_)) + "\n"));
}

void SerialPort::Settle() {
  if (line_busy_until_ == 0) return;  // nothing was written
  const int millis = PollMillisUntil(line_busy_until_ + kSettleMicros);
  if (millis > 0) ::poll(nullptr, 0, millis);
}

DWORD SerialPort::Drain() {
  int pending = 0;
  if (::ioctl(fd_, TIOCOUTQ, &pending) != 0) return Win32ErrorFromErrno(errno);
  // The kernel's own wait has no bound while CTS is held back: wait for the
  // queue to empty first, for twice its wire time and the slack.
  const uint64_t budget_millis =
      (2 * WireTimeMicros(static_cast<size_t>(pending)) + kWriteSlackMicros) / kMicrosPerMilli;
  const uint64_t start = Now();
  for (uint64_t waited = 0; pending > 0; waited += kDrainStepMillis) {
    if (waited >= budget_millis) {
      ReportStall("drain of " + path_ + " did not complete in " + std::to_string(Millis(Now() - start)) + " ms (" +
                  std::to_string(pending) + " bytes still queued)");
      return ERROR_SEM_TIMEOUT;
    }
    ::poll(nullptr, 0, kDrainStepMillis);
    if (::ioctl(fd_, TIOCOUTQ, &pending) != 0) return Win32ErrorFromErrno(errno);
  }
  return ::tcdrain(fd_) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
}

}  // namespace driver
