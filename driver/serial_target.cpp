#include "driver/serial_target.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/posix/printable.h"
#include "transport/hci.h"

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
constexpr size_t kReadChunk = 4096;
// Bounds one request's reading, so a line that never falls silent still ends it.
constexpr size_t kMaxBytesPerRead = 64 * 1024;

// What errno says about the request, in Win32 terms.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case EIO:
    case ENXIO:
    case ENODEV: return ERROR_DEVICE_NOT_CONNECTED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBUSY:
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    default: return ERROR_GEN_FAILURE;
  }
}

// The kernel's words for a port that another run holds do not say so.
constexpr char kInUseNote[] = " (the port is in use by another program)";

// A path that is not a terminal stays so for the whole run: its line is said
// once, not again at every attach.
bool SaidBeforeThatItIsNoTerminal(const std::string& path, int err) {
  static std::mutex mutex;
  static std::set<std::string> paths;
  if (err != ENOTTY) return false;
  std::lock_guard lock(mutex);
  return !paths.insert(path).second;
}

void ReportPortFailure(const std::string& path, const char* step, int err) {
  if (SaidBeforeThatItIsNoTerminal(path, err)) return;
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

}  // namespace

std::string PortFailureText(const std::string& path, const char* step, int err) {
  const char* note = ErrorFromErrno(err) == ERROR_SHARING_VIOLATION ? kInUseNote : "";
  return "cannot " + std::string(step) + " " + path + ": " + std::strerror(err) + note;
}

int SerialTarget::Probe(const std::string& path, const char** step) {
  PortClaims claims;  // let go when the probe returns
  int err = 0;
  const int fd = claims.OpenForAttach(path, &err, step);
  if (fd < 0) return err;
  err = 0;  // OpenForAttach sets it only when it fails
  termios line{};
  if (::tcgetattr(fd, &line) != 0) {
    err = errno;
    *step = "use as a serial device";
  }
  ::close(fd);
  return err;
}

std::unique_ptr<SerialTarget> SerialTarget::Open(const std::string& path, const LineSettings& settings,
                                                 DWORD* error, PortClaims& claims, BtsnoopWriter* capture) {
  int open_err = 0;
  const char* failed_step = "open";
  const int fd = claims.OpenForAttach(path, &open_err, &failed_step);
  if (fd < 0) {
    ReportPortFailure(path, failed_step, open_err);
    *error = ErrorFromErrno(open_err);
    return nullptr;
  }
  for (const OpenStep& step : kOpenSteps) {
    const int err = step.run(fd, settings);
    if (err != 0) {
      ReportPortFailure(path, step.name, err);
      ::close(fd);
      *error = ErrorFromErrno(err);
      return nullptr;
    }
  }
  return std::unique_ptr<SerialTarget>(new SerialTarget(fd, settings, capture));
}

SerialTarget::SerialTarget(int fd, const LineSettings& settings, BtsnoopWriter* capture)
    : fd_(fd), settings_(settings), capture_(capture) {
  if (capture_ == nullptr) return;
  reassembler_.SetPacketObserver([this](uint8_t indicator, std::span<const uint8_t> packet) {
    capture_->Write(Direction::kReceived, indicator, packet);
  });
}

SerialTarget::~SerialTarget() {
  if (fd_ >= 0) Close();
}

DWORD SerialTarget::Close() {
  const DWORD drained = DrainOutput();
  if (drained == ERROR_SUCCESS) {
    LetTheLineSettle();
  } else {
    // Output still queued would hold the close up for as long as the
    // kernel's closing wait, which has no bound on a wedged line.
    ::tcflush(fd_, TCOFLUSH);
  }
  ::close(fd_);  // the run's claim on the port stays
  fd_ = -1;
  return drained;
}

uint64_t SerialTarget::WireTimeMicros(size_t bytes) const {
  return static_cast<uint64_t>(bytes) * BitsPerCharacter(settings_) * kMicrosPerSecond / settings_.rate;
}

DWORD SerialTarget::SendCommand(std::span<const uint8_t> packet) {
  std::array<uint8_t, 1 + HCI_MAX_COMMAND_PACKET> frame{};
  if (packet.size() >= frame.size()) return ERROR_INVALID_PARAMETER;
  frame[0] = H4_COMMAND;
  std::copy(packet.begin(), packet.end(), frame.begin() + 1);
  std::span<const uint8_t> left(frame.data(), packet.size() + 1);

  const uint64_t start = Now();
  const uint64_t deadline = start + 2 * WireTimeMicros(left.size()) + kWriteSlackMicros;
  line_busy_until_ = std::max(line_busy_until_, start) + WireTimeMicros(left.size());
  while (!left.empty()) {
    const ssize_t written = ::write(fd_, left.data(), left.size());
    if (written > 0) {
      left = left.subspan(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return ErrorFromErrno(errno);
    int err = 0;
    switch (WaitFor(fd_, POLLOUT, deadline, &err)) {
      case Wait::kReady: break;
      case Wait::kTimedOut: return ERROR_SEM_TIMEOUT;
      case Wait::kGone: return ErrorFromErrno(err);
    }
  }
  // Recorded once it is all on its way; a command cut short by an error is not.
  if (capture_ != nullptr) capture_->Write(Direction::kSent, H4_COMMAND, packet);
  return ERROR_SUCCESS;
}

DWORD SerialTarget::ReadAvailable() {
  std::array<uint8_t, kReadChunk> chunk;
  for (size_t total = 0; total < kMaxBytesPerRead;) {
    const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got > 0) {
      reassembler_.Feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got)));
      total += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return ERROR_DEVICE_NOT_CONNECTED;  // a tty reads end of file only after a hang-up
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return ERROR_SUCCESS;
    return ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

DWORD SerialTarget::ReadEvent(std::span<uint8_t> out, uint32_t timeout_ms, size_t* placed) {
  *placed = 0;
  const uint64_t deadline = Now() + timeout_ms * kMicrosPerMilli;
  for (;;) {
    const DWORD read_error = ReadAvailable();
    if (std::optional<size_t> event = reassembler_.TakeEvent(out)) {
      *placed = *event;
      return ERROR_SUCCESS;
    }
    if (read_error != ERROR_SUCCESS) return read_error;
    if (Now() >= deadline) return ERROR_SUCCESS;
    int err = 0;
    switch (WaitFor(fd_, POLLIN, deadline, &err)) {
      case Wait::kReady: break;
      case Wait::kTimedOut: return ERROR_SUCCESS;
      case Wait::kGone: return ErrorFromErrno(err);
    }
  }
}

void SerialTarget::LetTheLineSettle() {
  if (line_busy_until_ == 0) return;  // nothing was written
  const int millis = PollMillisUntil(line_busy_until_ + kSettleMicros);
  if (millis > 0) ::poll(nullptr, 0, millis);
}

DWORD SerialTarget::DrainOutput() {
  int pending = 0;
  if (::ioctl(fd_, TIOCOUTQ, &pending) != 0) return ErrorFromErrno(errno);
  // The kernel's own wait has no bound while CTS is held back: wait for the
  // queue to empty first, for twice its wire time and the slack.
  const uint64_t budget_millis =
      (2 * WireTimeMicros(static_cast<size_t>(pending)) + kWriteSlackMicros) / kMicrosPerMilli;
  for (uint64_t waited = 0; pending > 0; waited += kDrainStepMillis) {
    if (waited >= budget_millis) return ERROR_SEM_TIMEOUT;
    ::poll(nullptr, 0, kDrainStepMillis);
    if (::ioctl(fd_, TIOCOUTQ, &pending) != 0) return ErrorFromErrno(errno);
  }
  return ::tcdrain(fd_) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

}  // namespace driver
