// Standard error as the run writes its lines to it: a reader that does not
// take them never stalls the run for more than a bounded time in all.
#ifndef KRT_PLATFORM_POSIX_ERROR_STREAM_H
#define KRT_PLATFORM_POSIX_ERROR_STREAM_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace platform {

// How long one run waits, in all, for a reader that does not take its lines.
inline constexpr std::chrono::milliseconds kStalledReaderBudget{100};

// Writes whole lines to one descriptor. A line the reader does not take waits
// while the budget lasts; beyond it, lines are dropped and counted, and the
// count is said in a line of its own before the next line the stream takes,
// or by SayDropped.
class LineStream {
 public:
  LineStream(int fd, std::chrono::milliseconds budget);
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  void Write(std::string_view line);
  // Says the count of dropped lines, if any, when the stream takes it now.
  void SayDropped();
  uint64_t dropped() const;

 private:
  enum class Outcome { kWritten, kStalled, kFailed };
  Outcome WriteWhole(std::string_view text);
  long TryWrite(std::string_view text) const;
  bool WaitWritable();
  void SayDroppedLocked();

  mutable std::mutex mutex_;
  int fd_;
  int own_fd_ = -1;       // a non-blocking description of the same file, where it can be had
  bool is_socket_ = false;
  bool poll_first_ = false;
  std::chrono::milliseconds budget_;
  std::chrono::microseconds budget_left_;
  uint64_t dropped_ = 0;
};

// The process's standard error, as every line of the run reaches it.
LineStream& StandardError();

}  // namespace platform

#endif
