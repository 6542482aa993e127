#include "error_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A fresh open file description of the same pipe or terminal, so that it can
// be non-blocking without changing the one the parent shares. -1 when none.
int OpenNonBlocking(int fd, const struct stat& st) {
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

LineStream::LineStream(int fd, std::chrono::milliseconds budget) : fd_(fd), budget_(budget), budget_left_(budget) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  is_socket_ = S_ISSOCK(st.st_mode);
  own_fd_ = OpenNonBlocking(fd, st);
  // A pipe or terminal without a description of its own is written only when it has room.
  poll_first_ = own_fd_ < 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

LineStream::~LineStream() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

// One attempt that never blocks where the file allows it; a regular file does
// not block for long anyway.
long LineStream::TryWrite(std::string_view text) const {
  if (is_socket_) return ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  const int fd = own_fd_ >= 0 ? own_fd_ : fd_;
  pollfd watch{fd, POLLOUT, 0};
  if (poll_first_ && ::poll(&watch, 1, 0) == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd, text.data(), text.size());
}

// Waits for room while the budget lasts; spends what it waits.
bool LineStream::WaitWritable() {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  if (budget_left_.count() <= 0) return false;
  const int fd = is_socket_ || own_fd_ < 0 ? fd_ : own_fd_;
  pollfd watch{fd, POLLOUT, 0};
  const auto started = Clock::now();
  const int timeout_ms = static_cast<int>((budget_left_.count() + 999) / 1000);
  const int ready = ::poll(&watch, 1, timeout_ms);
  budget_left_ -= duration_cast<microseconds>(Clock::now() - started);
  return ready > 0 || (ready < 0 && errno == EINTR);
}

LineStream::Outcome LineStream::WriteWhole(std::string_view text) {
  while (!text.empty()) {
    const long n = TryWrite(text);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable()) return Outcome::kStalled;
    } else {
      return Outcome::kFailed;  // the reader has gone: the line is lost, as it would be
    }
  }
  return Outcome::kWritten;
}

void LineStream::SayDropped() {
  std::lock_guard lock(mutex_);
  SayDroppedLocked();
}

void LineStream::SayDroppedLocked() {
  if (dropped_ == 0) return;
  const std::string said = "standard error: " + std::to_string(dropped_) +
                           " lines were dropped: its reader took none for the " +
                           std::to_string(budget_.count()) + " ms a run waits for it in all\n";
  if (WriteWhole(said) == Outcome::kWritten) dropped_ = 0;
}

// Lines keep their order: none is written while the count before it is unsaid.
void LineStream::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  SayDroppedLocked();
  if (dropped_ > 0 || WriteWhole(line) == Outcome::kStalled) ++dropped_;
}

uint64_t LineStream::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

LineStream& StandardError() {
  static LineStream stream(STDERR_FILENO, kStalledReaderBudget);
  return stream;
}

}  // namespace platform
