// Child processes for the bench: KRT61xInit with its trace lines timestamped
// as they arrive, and KRT61xEmu in the background.
#ifndef KRT_BENCH_PROCESS_H
#define KRT_BENCH_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Microseconds on the monotonic clock, the clock KRT61xEmu reports on.
uint64_t NowMicros();

struct TimedLine {
  uint64_t at_us;  // when the line arrived on the pipe
  std::string text;
};

struct TracedRun {
  int exit_status = -1;  // -1: killed or did not start
  uint64_t started_us = 0;
  uint64_t wall_us = 0;  // from the spawn to the end of the wait
  uint64_t user_us = 0;
  uint64_t system_us = 0;
  // wait4's peak resident memory: it counts the spawner's too, whose memory
  // the child shares until it starts the program.
  long max_rss_kib = 0;
  // The program's own peak (VmHWM), sampled while it runs: a peak in its
  // last few milliseconds may be missed, so it suits runs of some length.
  long sampled_peak_kib = 0;
  std::vector<TimedLine> lines;  // standard error, line by line
};

// Runs `argv` to its end with `env` added to the environment; standard error
// is read line by line, standard output goes nowhere.
TracedRun RunTraced(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Runs `argv` to its end quietly; returns its exit status, -1 when it failed.
int RunQuietly(const std::vector<std::string>& argv);

// How many bytes a pty's slave takes, in raw mode, while nobody reads the
// master: the transmit queue that a host sees on a pty.
uint64_t PtyQueueBytes();

// A program left running: started with its standard output on a pipe, of
// which the first line is read.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& error_path);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The first line of its standard output, or "" when none came in time.
  const std::string& first_line() const { return first_line_; }
  // SIGTERM, then the wait; returns the exit status.
  int Stop();

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

}  // namespace bench

#endif
