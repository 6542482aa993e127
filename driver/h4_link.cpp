#include "driver/h4_link.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/posix/last_error.h"
#include "platform/posix/printable.h"
#include "platform/posix/seams.h"
#include "transport/hci.h"

namespace driver {
namespace {

constexpr size_t kReadChunk = 4096;
// Bounds one pass of the reader, so that a catch-up ends on a line that never
// falls silent.
constexpr size_t kMaxBytesPerRead = 64 * 1024;
constexpr size_t kWakeTokensPerRead = 64;
constexpr short kLineGone = POLLHUP | POLLERR | POLLNVAL;

void SayLine(const std::string& line) { platform::WriteAll(STDERR_FILENO, platform::PrintableLine(line + "\n")); }

}  // namespace

std::unique_ptr<H4Link> H4Link::Start(std::unique_ptr<BytePort> port, std::unique_ptr<LinkObserver> observer,
                                      DWORD* error) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    SayLine("QUENTRAL: cannot make the reader's wake-up for " + port->name() + ": " + std::strerror(err));
    *error = platform::Win32ErrorFromErrno(err);
    return nullptr;
  }
  std::unique_ptr<H4Link> link(new H4Link(std::move(port), std::move(observer), wake[0], wake[1]));
  if (!link->StartReader()) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  return link;
}

H4Link::H4Link(std::unique_ptr<BytePort> port, std::unique_ptr<LinkObserver> observer, int wake_read,
               int wake_write)
    : port_(std::move(port)),
      observer_(std::move(observer)),
      wake_read_(wake_read),
      wake_write_(wake_write),
      reassembler_([this](uint8_t indicator, std::span<const uint8_t> packet) { TakePacket(indicator, packet); }) {}

H4Link::~H4Link() { Close(); }

DWORD H4Link::Close() {
  std::lock_guard write_lock(write_mutex_);
  if (port_ == nullptr) return ERROR_SUCCESS;
  // The reader goes on while the last commands leave, so that their answers
  // reach the capture.
  const DWORD left = port_->LetOutputLeave();
  StopReader();
  ReportDroppedEvents();
  port_.reset();
  ::close(wake_read_);
  ::close(wake_write_);
  return left;
}

DWORD H4Link::SendCommand(std::span<const uint8_t> packet) {
  std::array<uint8_t, 1 + HCI_MAX_COMMAND_PACKET> frame{};
  if (packet.size() >= frame.size()) return ERROR_INVALID_PARAMETER;
  frame[0] = H4_COMMAND;
  std::copy(packet.begin(), packet.end(), frame.begin() + 1);

  std::lock_guard write_lock(write_mutex_);
  if (port_ == nullptr) return ERROR_INVALID_HANDLE;  // closed under a request that was on its way
  if (observer_ != nullptr) {
    // What came in before this command is told before it.
    std::unique_lock lock(mutex_);
    CatchUpWithReader(lock);
    observer_->CommandStarted();
  }
  const DWORD written = port_->Write(std::span<const uint8_t>(frame.data(), packet.size() + 1));
  if (observer_ != nullptr) {
    std::lock_guard lock(mutex_);
    observer_->CommandEnded(packet, written == ERROR_SUCCESS);
  }
  return written;
}

// --- The reader -----------------------------------------------------------------

bool H4Link::StartReader() {
  std::lock_guard lock(mutex_);
  try {
    reader_ = std::thread(&H4Link::ReadLoop, this);
  } catch (const std::system_error& e) {
    SayLine("QUENTRAL: cannot start the reader of " + port_->name() + ": " + e.what());
    return false;
  }
  reader_running_ = true;
  return true;
}

// Wakes the reader from its poll; the lock is held, and the reader runs.
void H4Link::WakeReader() {
  const uint8_t token = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_, &token, sizeof(token));
}

void H4Link::StopReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (reader_running_) WakeReader();
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void H4Link::ReadLoop() {
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    pollfd watch[] = {{port_->readable_fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(watch, std::size(watch), -1) < 0) {
      if (errno == EINTR) continue;
      error = platform::Win32ErrorFromErrno(errno);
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
    bool caught_up = false;
    {
      std::lock_guard lock(mutex_);
      caught_up = catch_ups_made_ != asked;
      catch_ups_made_ = asked;
    }
    // Events wake their readers as they are taken; only a catch-up waits here.
    if (caught_up) changed_.notify_all();
    if (error != ERROR_SUCCESS) break;
  }
  {
    std::lock_guard lock(mutex_);
    reader_running_ = false;
    line_error_ = error;
  }
  changed_.notify_all();
}

DWORD H4Link::ReadAvailable(size_t* total) {
  std::array<uint8_t, kReadChunk> chunk;
  for (*total = 0; *total < kMaxBytesPerRead;) {
    size_t got = 0;
    if (const DWORD error = port_->ReadNow(chunk, &got); error != ERROR_SUCCESS) return error;
    if (got == 0) return ERROR_SUCCESS;
    reassembler_.Feed(std::span<const uint8_t>(chunk.data(), got));
    *total += got;
  }
  return ERROR_SUCCESS;
}

// Each packet is told to the observer before its event can be taken, so that
// it is recorded ahead of the command that a reader of the event sends next.
void H4Link::TakePacket(uint8_t indicator, std::span<const uint8_t> packet) {
  {
    std::lock_guard lock(mutex_);
    if (observer_ != nullptr) observer_->Received(indicator, packet);
    if (indicator != H4_EVENT) return;
    if (events_.Push(packet) && observer_ != nullptr) observer_->EventDropped();
  }
  changed_.notify_all();
}

void H4Link::CatchUpWithReader(std::unique_lock<std::mutex>& lock) {
  if (!reader_running_ || stopping_) return;
  const uint64_t mine = ++catch_ups_asked_;
  WakeReader();
  changed_.wait(lock, [&] { return catch_ups_made_ >= mine || !reader_running_ || stopping_; });
}

DWORD H4Link::ReadEvent(std::span<uint8_t> out, uint32_t timeout_ms, size_t* placed) {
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

bool H4Link::LineGone() {
  std::lock_guard lock(mutex_);
  return !reader_running_ && !stopping_;
}

void H4Link::ReportDroppedEvents() {
  std::unique_lock lock(mutex_);
  const uint64_t dropped = events_.dropped();
  lock.unlock();
  if (dropped == 0) return;
  SayLine("QUENTRAL: " + port_->name() + ": " + std::to_string(dropped) +
          " events were dropped unread, the oldest first (the queue holds " + std::to_string(EventQueue::kCapacity) +
          ")");
}

}  // namespace driver
