#include "driver/port_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>

namespace driver {
namespace {

// What a signal handler may release: the claimed descriptors of every run of
// the process, lock-free, each kept as fd + 1 so that a zero slot is free. A
// run holds one port; a few spare slots are plenty.
constexpr size_t kSignalSlots = 16;
std::atomic<int> signal_slots[kSignalSlots];

constexpr int kTerminatingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};

void Remember(int fd) {
  for (auto& slot : signal_slots) {
    int free = 0;
    if (slot.compare_exchange_strong(free, fd + 1)) return;
  }
}

void Forget(int fd) {
  for (auto& slot : signal_slots) {
    int held = fd + 1;
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

// Only async-signal-safe calls: the flag would outlive the process on a pty
// whose other side stays open; the lock and the descriptors go with it anyway.
void Release(int fd) {
  ::tcflush(fd, TCOFLUSH);
  ::ioctl(fd, TIOCNXCL);
}

void ReleaseAndDie(int signal_number) {
  for (auto& slot : signal_slots) {
    const int held = slot.exchange(0);
    if (held != 0) Release(held - 1);
  }
  // The handler was reset on entry (SA_RESETHAND): the signal, blocked until
  // the handler returns, then ends the process with its default action.
  ::raise(signal_number);
}

std::optional<platform::FileIdentity> PortAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return platform::IdentityOf(st);
}

struct Step {
  const char* name;
  int (*run)(int fd);
};

// The lock first: when another run holds the port, nothing of its is touched.
constexpr Step kClaimSteps[] = {
    {"lock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }},
    {"claim", [](int fd) { return ::ioctl(fd, TIOCEXCL) == 0 ? 0 : errno; }},
};

}  // namespace

PortClaims::~PortClaims() {
  for (const Claim& claim : claims_) {
    Forget(claim.fd);
    Release(claim.fd);
    ::close(claim.fd);
  }
}

int PortClaims::OpenForAttach(const std::string& path, int* err, const char** step) {
  const std::optional<platform::FileIdentity> port = PortAt(path);
  for (const Claim& claim : claims_) {
    if (!port || claim.port != *port) continue;
    const int fd = ::fcntl(claim.fd, F_DUPFD_CLOEXEC, 0);
    *err = errno;
    *step = "open";
    return fd;
  }
  *step = "open";
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  for (const Step& s : kClaimSteps) {
    *err = s.run(fd);
    if (*err == 0) continue;
    *step = s.name;
    ::close(fd);
    return -1;
  }
  struct stat st {};
  ::fstat(fd, &st);
  ReleaseClaimsOnTerminatingSignals();
  Remember(fd);
  claims_.push_back({platform::IdentityOf(st), fd});
  const int attach_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  *err = errno;
  return attach_fd;
}

void ReleaseClaimsOnTerminatingSignals() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (int signal_number : kTerminatingSignals) {
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = ReleaseAndDie;
      action.sa_flags = SA_RESETHAND;
      sigfillset(&action.sa_mask);
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

}  // namespace driver
