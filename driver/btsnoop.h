// Writes the run's HCI traffic as a btsnoop file. Each record goes to the file
// in one system call, so the file is whole after every record, even when the
// process is killed. Commands come from the caller's thread and packets from
// each target's reader: records are written one at a time, in that order.
#ifndef KRT_DRIVER_BTSNOOP_H
#define KRT_DRIVER_BTSNOOP_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace driver {

enum class Direction { kSent, kReceived };

// A capture file that the writer creates: it holds the controller's image, for
// the run's user alone.
inline constexpr mode_t kCaptureFileMode = 0600;

class BtsnoopWriter {
 public:
  // Microseconds since the Unix epoch.
  using WallClock = std::function<uint64_t()>;
  static uint64_t SystemWallClock();

  // Creates (or empties) `path`, opened without blocking, and writes the file
  // header. On failure returns nullptr with *err set to the errno value;
  // nothing is reported.
  static std::unique_ptr<BtsnoopWriter> Create(const std::string& path, int* err,
                                                WallClock clock = SystemWallClock);
  // The same on `fd`, open for writing on `path`, which the writer takes over
  // (and closes on failure): it is emptied first.
  static std::unique_ptr<BtsnoopWriter> Start(int fd, const std::string& path, int* err,
                                               WallClock clock = SystemWallClock);

  BtsnoopWriter(const BtsnoopWriter&) = delete;
  BtsnoopWriter& operator=(const BtsnoopWriter&) = delete;
  ~BtsnoopWriter();

  // Appends one packet: its H4 type byte and the packet after it, stamped now,
  // never earlier than the record before it. A record that cannot be written
  // whole is taken back, one line on standard error says why, and the capture
  // stops there.
  void Write(Direction direction, uint8_t indicator, std::span<const uint8_t> packet);
  // The same with the stamp taken earlier from Now(), for a packet recorded
  // after the moment it belongs to.
  void Write(Direction direction, uint8_t indicator, std::span<const uint8_t> packet, uint64_t stamp);
  // The writer's clock now.
  uint64_t Now() const { return clock_(); }

  // Counts an event that the driver received (and recorded) but had to drop
  // unread; the records that follow carry the count in their drops field.
  void CountDroppedEvent();

  const std::string& path() const { return path_; }
  bool stopped() const;

 private:
  BtsnoopWriter(int fd, std::string path, WallClock clock)
      : fd_(fd), path_(std::move(path)), clock_(std::move(clock)) {}
  void Stop(int err);

  mutable std::mutex mutex_;  // guards everything below the path
  int fd_;
  std::string path_;
  WallClock clock_;
  uint64_t size_ = 0;  // bytes of whole records (and the header) in the file
  uint64_t last_stamp_ = 0;
  uint32_t dropped_events_ = 0;
};

}  // namespace driver

#endif
