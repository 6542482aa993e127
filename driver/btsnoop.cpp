#include "driver/btsnoop.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "driver/btsnoop_format.h"
#include "platform/posix/printable.h"
#include "platform/posix/seams.h"
#include "transport/hci.h"

namespace driver {
namespace {

void PutBe32(uint8_t* at, uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

void PutBe64(uint8_t* at, uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

// Commands and events are "command/event" records; ACL, SCO and ISO are data.
bool IsCommandOrEvent(uint8_t indicator) { return indicator == H4_COMMAND || indicator == H4_EVENT; }

// Writes the buffers whole: one call, unless the system takes only part of
// them; then the rest follows, so that a failure shows its own errno.
// Returns the errno value, or 0.
int WriteWhole(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t written = ::writev(fd, parts, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;  // no progress: never spin
    auto left = static_cast<size_t>(written);
    for (; count > 0 && left >= parts->iov_len; ++parts, --count) left -= parts->iov_len;
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

uint64_t BtsnoopWriter::SystemWallClock() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

std::unique_ptr<BtsnoopWriter> BtsnoopWriter::Create(const std::string& path, int* err, WallClock clock) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kCaptureFileMode);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  return Start(fd, path, err, std::move(clock));
}

std::unique_ptr<BtsnoopWriter> BtsnoopWriter::Start(int fd, const std::string& path, int* err, WallClock clock) {
  if (::ftruncate(fd, 0) != 0) {
    *err = errno;
    ::close(fd);
    return nullptr;
  }
  std::array<uint8_t, btsnoop::kFileHeaderSize> header{};
  std::copy(btsnoop::kMagic.begin(), btsnoop::kMagic.end(), header.begin());
  PutBe32(header.data() + btsnoop::kVersionOffset, btsnoop::kVersion);
  PutBe32(header.data() + btsnoop::kDatalinkOffset, btsnoop::kDatalinkH4);
  iovec part{header.data(), header.size()};
  *err = WriteWhole(fd, &part, 1);
  if (*err != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<BtsnoopWriter> writer(new BtsnoopWriter(fd, path, std::move(clock)));
  writer->size_ = header.size();
  return writer;
}

BtsnoopWriter::~BtsnoopWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool BtsnoopWriter::stopped() const {
  std::lock_guard lock(mutex_);
  return fd_ < 0;
}

void BtsnoopWriter::CountDroppedEvent() {
  std::lock_guard lock(mutex_);
  ++dropped_events_;
}

void BtsnoopWriter::Write(Direction direction, uint8_t indicator, std::span<const uint8_t> packet) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  const auto length = static_cast<uint32_t>(1 + packet.size());
  const uint32_t flags = (direction == Direction::kReceived ? btsnoop::kFlagReceived : 0) |
                         (IsCommandOrEvent(indicator) ? btsnoop::kFlagCommandOrEvent : 0);
  std::array<uint8_t, btsnoop::kRecordHeaderSize> header{};
  PutBe32(header.data() + btsnoop::kOriginalLengthOffset, length);
  PutBe32(header.data() + btsnoop::kIncludedLengthOffset, length);
  PutBe32(header.data() + btsnoop::kFlagsOffset, flags);
  PutBe32(header.data() + btsnoop::kDropsOffset, dropped_events_);
  // A wall clock set back while the run goes on must not reorder the file.
  last_stamp_ = std::max(last_stamp_, clock_());
  PutBe64(header.data() + btsnoop::kTimestampOffset, last_stamp_ + btsnoop::kUnixEpochMicros);

  iovec parts[] = {{header.data(), header.size()},
                   {&indicator, 1},
                   {const_cast<uint8_t*>(packet.data()), packet.size()}};
  const int err = WriteWhole(fd_, parts, static_cast<int>(std::size(parts)));
  if (err != 0) {
    Stop(err);
    return;
  }
  size_ += header.size() + length;
}

void BtsnoopWriter::Stop(int err) {
  // A record written in part is taken back, so the file stays readable to its
  // end; should that fail too, readers still stop at the record cut short.
  [[maybe_unused]] const int taken_back = ::ftruncate(fd_, static_cast<off_t>(size_));
  platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: capture stopped, cannot write " + path_ +
                                                            ": " + std::strerror(err) + "\n"));
  ::close(fd_);
  fd_ = -1;
}

}  // namespace driver
