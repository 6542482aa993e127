#include "driver/serial_target.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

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
// Bounds one pass of the reader, so that a catch-up ends on a line that never
// falls silent.
constexpr size_t kMaxBytesPerRead = 64 * 1024;
constexpr size_t kWakeTokensPerRead = 64;
constexpr short kLineGone = POLLHUP | POLLERR | POLLNVAL;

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

// A kernel driver may keep its old rate, or put another in, without failing
// the request: what the port runs at is read back and compared.
DWORD CheckWhatThePortTook(int fd, const std::string& path, const LineSettings& settings) {
  TakenLine taken;
  if (const int err = ReadTakenLine(fd, &taken); err != 0) {
    ReportPortFailure(path, "read back the settings of", err);
    return ErrorFromErrno(err);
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
  const char* note = ErrorFromErrno(err) == ERROR_SHARING_VIOLATION ? kInUseNote : "";
  return "cannot " + std::string(step) + " " + path + ": " + std::strerror(err) + note;
}

std::string PortFailureText(const std::string& path, const PortRefusal& refusal) {
  return refusal.why.empty() ? PortFailureText(path, refusal.step, refusal.err) : RefusalText(path, refusal);
}

PortRefusal SerialTarget::Probe(const std::string& path) {
  PortRefusal refusal;
  const int fd = OpenUnheldPort(path, &refusal);
  if (fd >= 0) ::close(fd);  // a plain close: the lock goes with it, nothing else was changed
  return refusal;
}

std::unique_ptr<SerialTarget> SerialTarget::Open(const std::string& path, const LineSettings& settings,
                                                 DWORD* error, PortClaims& claims, BtsnoopWriter* capture) {
  PortRefusal refusal;
  const int fd = claims.OpenForAttach(path, &refusal);
  if (fd < 0) {
    if (!SaidBeforeThatItIsNoTerminal(path, refusal.err)) {
      platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: " + PortFailureText(path, refusal) + "\n"));
    }
    *error = ErrorFromErrno(refusal.err);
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
  const DWORD checked = CheckWhatThePortTook(fd, path, settings);
  if (checked != ERROR_SUCCESS) {
    ::close(fd);
    *error = checked;
    return nullptr;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ReportPortFailure(path, "make the reader's wake-up for", err);
    ::close(fd);
    *error = ErrorFromErrno(err);
    return nullptr;
  }
  std::unique_ptr<SerialTarget> target(new SerialTarget(fd, wake[0], wake[1], path, settings, capture));
  if (!target->StartReader()) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return target;
}

SerialTarget::SerialTarget(int fd, int wake_read, int wake_write, const std::string& path,
                           const LineSettings& settings, BtsnoopWriter* capture)
    : fd_(fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      path_(path),
      settings_(settings),
      capture_(capture),
      reassembler_([this](uint8_t indicator, std::span<const uint8_t> packet) { TakePacket(indicator, packet); }) {}

SerialTarget::~SerialTarget() { Close(); }

DWORD SerialTarget::Close() {
  std::lock_guard write_lock(write_mutex_);
  if (fd_ < 0) return ERROR_SUCCESS;
  // The reader goes on while the last commands leave, so that their answers
  // reach the capture.
  const DWORD drained = DrainOutput();
  if (drained == ERROR_SUCCESS) {
    LetTheLineSettle();
  } else {
    // Output still queued would hold the close up for as long as the
    // kernel's closing wait, which has no bound on a wedged line.
    ::tcflush(fd_, TCOFLUSH);
  }
  StopReader();
  ReportDroppedEvents();
  ::close(fd_);  // the run's claim on the port stays
  ::close(wake_read_);
  ::close(wake_write_);
  fd_ = -1;
  return drained;
}

uint64_t SerialTarget::WireTimeMicros(size_t bytes) const {
  return static_cast<uint64_t>(bytes) * BitsPerCharacter(settings_) * kMicrosPerSecond / settings_.rate;
}

class SerialTarget::SendRecord {
 public:
  explicit SendRecord(SerialTarget& target) : target_(target) {
    if (target_.capture_ == nullptr) return;
    stamp_ = target_.capture_->Now();
    std::lock_guard lock(target_.mutex_);
    target_.sending_ = true;
  }
  ~SendRecord() {
    BtsnoopWriter* capture = target_.capture_;
    if (capture == nullptr) return;
    std::lock_guard lock(target_.mutex_);
    if (!sent_.empty()) capture->Write(Direction::kSent, H4_COMMAND, sent_, stamp_);
    for (const HeldPacket& held : target_.held_) {
      capture->Write(Direction::kReceived, held.indicator, held.packet, held.stamp);
    }
    target_.held_.clear();
    target_.sending_ = false;
  }
  SendRecord(const SendRecord&) = delete;
  SendRecord& operator=(const SendRecord&) = delete;

  // The command went out whole: it is recorded, stamped when it began.
  void Sent(std::span<const uint8_t> packet) { sent_ = packet; }

 private:
  SerialTarget& target_;
  uint64_t stamp_ = 0;
  std::span<const uint8_t> sent_;
};

DWORD SerialTarget::SendCommand(std::span<const uint8_t> packet) {
  std::array<uint8_t, 1 + HCI_MAX_COMMAND_PACKET> frame{};
  if (packet.size() >= frame.size()) return ERROR_INVALID_PARAMETER;
  frame[0] = H4_COMMAND;
  std::copy(packet.begin(), packet.end(), frame.begin() + 1);
  std::span<const uint8_t> left(frame.data(), packet.size() + 1);

  std::lock_guard write_lock(write_mutex_);
  if (fd_ < 0) return ERROR_INVALID_HANDLE;  // closed under a request that was on its way
  SendRecord record(*this);
  const uint64_t start = Now();
  // Bytes written before that should have left long ago and have not: the
  // line does not move, and this command would only queue behind them.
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
    if (written < 0 && errno != EAGAIN) return ErrorFromErrno(errno);
    int err = 0;
    switch (WaitFor(fd_, POLLOUT, deadline, &err)) {
      case Wait::kReady: break;
      case Wait::kTimedOut:
        ReportStall("write to " + path_ + " did not complete in " + std::to_string(Millis(Now() - start)) + " ms (" +
                    std::to_string(packet.size() + 1 - left.size()) + " of " + std::to_string(packet.size() + 1) +
                    " bytes taken)");
        return ERROR_SEM_TIMEOUT;
      case Wait::kGone: return ErrorFromErrno(err);
    }
  }
  // Recorded once it is all on its way; a command cut short by an error is not.
  record.Sent(packet);
  return ERROR_SUCCESS;
}

// --- The reader -----------------------------------------------------------------

bool SerialTarget::StartReader() {
  std::lock_guard lock(mutex_);
  try {
    reader_ = std::thread(&SerialTarget::ReadLoop, this);
  } catch (const std::system_error& e) {
    platform::WriteAll(STDERR_FILENO,
                       platform::PrintableLine("QUENTRAL: cannot start the reader of " + path_ + ": " + e.what() + "\n"));
    return false;
  }
  reader_running_ = true;
  return true;
}

// Wakes the reader from its poll; the lock is held, and the reader runs.
void SerialTarget::WakeReader() {
  const uint8_t token = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_, &token, sizeof(token));
}

void SerialTarget::StopReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (reader_running_) WakeReader();
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void SerialTarget::ReadLoop() {
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    pollfd watch[] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(watch, std::size(watch), -1) < 0) {
      if (errno == EINTR) continue;
      error = ErrorFromErrno(errno);
      break;
    }
    std::array<uint8_t, kWakeTokensPerRead> tokens;
    while ((watch[1].revents & POLLIN) && ::read(wake_read_, tokens.data(), tokens.size()) > 0) {
    }
    uint64_t asked = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      asked = catch_ups_asked_;
    }
    size_t got = 0;
    error = ReadAvailable(&got);
    // A line that says it has gone yet gives neither bytes nor an error
    // would wake this loop for ever.
    if (error == ERROR_SUCCESS && got == 0 && (watch[0].revents & kLineGone)) error = ERROR_DEVICE_NOT_CONNECTED;
    {
      std::lock_guard lock(mutex_);
      catch_ups_made_ = asked;
    }
    changed_.notify_all();
    if (error != ERROR_SUCCESS) break;
  }
  {
    std::lock_guard lock(mutex_);
    reader_running_ = false;
    line_error_ = error;
  }
  changed_.notify_all();
}

DWORD SerialTarget::ReadAvailable(size_t* total) {
  std::array<uint8_t, kReadChunk> chunk;
  for (*total = 0; *total < kMaxBytesPerRead;) {
    const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got > 0) {
      reassembler_.Feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(got)));
      *total += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return ERROR_DEVICE_NOT_CONNECTED;  // a tty reads end of file only after a hang-up
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return ERROR_SUCCESS;
    return ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

void SerialTarget::TakePacket(uint8_t indicator, std::span<const uint8_t> packet) {
  Record(indicator, packet);
  if (indicator != H4_EVENT) return;
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    dropped = events_.Push(packet);
  }
  changed_.notify_all();
  if (dropped && capture_ != nullptr) capture_->CountDroppedEvent();
}

// Each packet is in the capture (or held for it) before its event can be
// taken, so that it is recorded ahead of the command that a reader of the
// event sends next.
void SerialTarget::Record(uint8_t indicator, std::span<const uint8_t> packet) {
  if (capture_ == nullptr) return;
  std::unique_lock lock(mutex_);
  if (sending_) {
    held_.push_back({capture_->Now(), indicator, std::vector<uint8_t>(packet.begin(), packet.end())});
    return;
  }
  lock.unlock();
  capture_->Write(Direction::kReceived, indicator, packet);
}

void SerialTarget::CatchUpWithReader(std::unique_lock<std::mutex>& lock) {
  if (!reader_running_ || stopping_) return;
  const uint64_t mine = ++catch_ups_asked_;
  WakeReader();
  changed_.wait(lock, [&] { return catch_ups_made_ >= mine || !reader_running_ || stopping_; });
}

DWORD SerialTarget::ReadEvent(std::span<uint8_t> out, uint32_t timeout_ms, size_t* placed) {
  *placed = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  for (bool caught_up = false;;) {
    if (stopping_) return ERROR_OPERATION_ABORTED;
    if (std::optional<size_t> event = events_.Take(out)) {
      *placed = *event;
      return ERROR_SUCCESS;
    }
    if (!reader_running_) return line_error_;
    if (std::chrono::steady_clock::now() >= give_up) {
      if (caught_up) return ERROR_SUCCESS;
      CatchUpWithReader(lock);
      caught_up = true;
      continue;
    }
    changed_.wait_until(lock, give_up);
  }
}

void SerialTarget::ReportStall(const std::string& what) {
  if (stall_reported_) return;  // one line per attach names it
  stall_reported_ = true;
  platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: " + what + ": " +
                                                              StallCause(settings_.rts_cts, ReadModemLines(fd_)) + "\n"));
}

void SerialTarget::ReportDroppedEvents() {
  std::unique_lock lock(mutex_);
  const uint64_t dropped = events_.dropped();
  lock.unlock();
  if (dropped == 0) return;
  const std::string line = "QUENTRAL: " + path_ + ": " + std::to_string(dropped) +
                           " events were dropped unread, the oldest first (the queue holds " +
                           std::to_string(EventQueue::kCapacity) + ")\n";
  platform::WriteAll(STDERR_FILENO, platform::PrintableLine(line));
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
  const uint64_t start = Now();
  for (uint64_t waited = 0; pending > 0; waited += kDrainStepMillis) {
    if (waited >= budget_millis) {
      ReportStall("drain of " + path_ + " did not complete in " + std::to_string(Millis(Now() - start)) + " ms (" +
                  std::to_string(pending) + " bytes still queued)");
      return ERROR_SEM_TIMEOUT;
    }
    ::poll(nullptr, 0, kDrainStepMillis);
    if (::ioctl(fd_, TIOCOUTQ, &pending) != 0) return ErrorFromErrno(errno);
  }
  return ::tcdrain(fd_) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

}  // namespace driver
