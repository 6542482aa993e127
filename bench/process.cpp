/*
 * Starts child programs and gathers what the bench needs from them: timestamped lines, exit
 * status, processor time and peak memory. Every start goes through Spawn, and the caller then owns
 * the child and must reap it. RunTraced and RunQuietly do so before they return, while Background
 * holds its child until Stop or the destructor. Where output is read through a pipe, the parent
 * closes its own write end right after the spawn. PtyQueueBytes stands apart and starts nothing.
 */
#include "bench/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "transport/hci.h"

extern char** environ;

namespace bench {
namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint64_t kNanosPerMicro = 1000;
constexpr int kFirstLineMillis = 10000;
constexpr size_t kReadChunk = 4096;
constexpr int kPeakSampleMillis = 5;
constexpr char kPeakResidentField[] = "VmHWM:";
// The host writes one H4 record at a time: the indicator and the largest command.
constexpr size_t kHostWrite = 1 + HCI_MAX_COMMAND_PACKET;

uint64_t Micros(const timeval& t) {
  return static_cast<uint64_t>(t.tv_sec) * kMicrosPerSecond + static_cast<uint64_t>(t.tv_usec);
}

// The argument and environment vectors that posix_spawn takes.
struct SpawnVectors {
  // The pointer vectors point into the strings of args and env_text, so each list must be complete
  // before its pointers are taken: growth could move the strings. For the same reason a copy of
  // this object would still point into the original. The extra variables go ahead of the inherited
  // ones, so a lookup that takes the first match finds them.
  SpawnVectors(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env)
      : args(argv), env_text(extra_env) {
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (std::string& e : env_text) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
  }
  std::vector<std::string> args;
  std::vector<std::string> env_text;
  std::vector<char*> arg_pointers;
  std::vector<char*> env_pointers;
};

// Starts the program with standard input from /dev/null, standard output to
// `out_fd` (or /dev/null) and standard error to `err_fd` (or `err_path`).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd,
            const std::string& err_path = "/dev/null") {
  SpawnVectors vectors(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The pipes are opened close-on-exec, but the descriptor dup2 makes is not, so the program
    // keeps just this one copy of the write end.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  // The first argument is used as a path, with no search of PATH, so argv must not be empty. An
  // error comes back as the return value, and pid is then unspecified, hence the reset to -1.
  if (posix_spawn(&pid, vectors.arg_pointers[0], &actions, nullptr, vectors.arg_pointers.data(),
                  vectors.env_pointers.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The peak resident memory of the running program `pid`, in KiB; 0 once it has gone.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string field = kPeakResidentField;
  for (std::string line; std::getline(status, line);) {
    // For "VmHWM:   1234 kB" stol skips the blanks and stops at the unit, giving 1234.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// Splits what arrived into lines, each stamped with the time of its read.
void TakeLines(std::string* pending, uint64_t at, std::vector<TimedLine>* lines) {
  // From "ab\ncd" this takes "ab" and leaves "cd" for a later read to complete. Lines that came in
  // one read share its stamp.
  for (size_t end = pending->find('\n'); end != std::string::npos; end = pending->find('\n')) {
    lines->push_back({at, pending->substr(0, end)});
    pending->erase(0, end + 1);
  }
}

}  // namespace

uint64_t NowMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * kMicrosPerSecond + static_cast<uint64_t>(t.tv_nsec) / kNanosPerMicro;
}

TracedRun RunTraced(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TracedRun run;
  int pipe_fds[2];
  // On a failed pipe or spawn the caller gets the defaults: exit status -1 and no lines.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  run.started_us = NowMicros();
  // The write end is closed next because read reports the end only when no copy is left open, the
  // parent's included.
  const pid_t pid = Spawn(argv, env, -1, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  std::string pending;
  char chunk[kReadChunk];
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, kPeakSampleMillis);
    // Sampled after every poll, so at least about every 5 ms while the program is silent. A 0 from
    // a program that has gone cannot lower the maximum.
    run.sampled_peak_kib = std::max(run.sampled_peak_kib, PeakResidentKiB(pid));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    TakeLines(&pending, NowMicros(), &run.lines);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where getrusage would add up all children reaped so
  // far. It comes after the pipe is drained, so a child blocked on a full pipe cannot stall the
  // wait.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wall_us = NowMicros() - run.started_us;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.user_us = Micros(usage.ru_utime);
  run.system_us = Micros(usage.ru_stime);
  run.max_rss_kib = usage.ru_maxrss;
  return run;
}

uint64_t PtyQueueBytes() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 0;
  // Without O_NONBLOCK the write that finds the queue full would block for good, as nobody reads
  // the master; with it that write fails and ends the loop below.
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  uint64_t taken = 0;
  termios raw{};
  if (slave >= 0 && ::tcgetattr(slave, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    const char chunk[kHostWrite] = {};
    // A partial write counts for the bytes it took, and the loop tries again.
    for (ssize_t n; (n = ::write(slave, chunk, sizeof(chunk))) > 0;) taken += static_cast<uint64_t>(n);
  }
  if (slave >= 0) ::close(slave);
  ::close(master);
  return taken;
}

int RunQuietly(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, {}, -1, -1);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Background::Background(const std::vector<std::string>& argv, const std::string& error_path) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_ = Spawn(argv, {}, pipe_fds[1], -1, error_path);
  ::close(pipe_fds[1]);
  // The poll timeout bounds only a silence; this deadline also stops a program that keeps sending
  // text without a newline.
  const uint64_t give_up = NowMicros() + kFirstLineMillis * 1000ull;
  std::string text;
  while (pid_ >= 0 && text.find('\n') == std::string::npos && NowMicros() < give_up) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, kFirstLineMillis) <= 0) break;
    char chunk[kReadChunk];
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  // Text after the first newline is dropped, and the pipe is already closed, so later output from
  // the program has no reader.
  if (const size_t end = text.find('\n'); end != std::string::npos) first_line_ = text.substr(0, end);
}

Background::~Background() { Stop(); }

// Blocks until the program has ended, however long it takes over SIGTERM. A program killed by the
// signal gives -1, one that handles it gives its own status.
int Background::Stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a second call, such as the destructor's after an explicit Stop, return at once instead
  // of signalling a process id that may since have been reused.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bench
