// KRT61xEmu: the virtual controller behind a pseudo-terminal. The host opens
// the slave side like a serial port; this program plays the controller on the
// master side in real time until SIGINT or SIGTERM. SIGUSR2 cycles its power:
// the image and the rate are lost, as when a USB adapter is replugged or a
// machine sleeps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/controller.h"
#include "emulator/options.h"
#include "emulator/pty_line.h"
#include "platform/posix/seams.h"

namespace {

using emulator::EmulatorOptions;
using emulator::HostLine;
using emulator::VirtualController;

constexpr int kUsageExit = 2;
constexpr int kFailureExit = 1;
constexpr size_t kReadChunk = 4096;
constexpr uint64_t kIdlePollUs = 200000;
// Without a host on the slave the master reports a hang-up at once; look
// again for a new host this often.
constexpr uint64_t kReopenPollUs = 20000;
// While RTS/CTS holds the host back, look this often for room.
constexpr uint64_t kHeldPollUs = 1000;
// With pacing, bytes are taken from the terminal no further ahead of the
// wire than this: the terminal's queue then holds the host back by the
// line's pace, as a UART's transmit queue does, and RTS/CTS has something
// to hold back. It takes more only once the lead has run down to half, so
// that each read carries many bytes.
constexpr uint64_t kWireLeadUs = 4000;
constexpr uint64_t kWireRefillUs = kWireLeadUs / 2;
constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr long kNanosPerMicro = 1000;

bool WriteReport(const std::string& path, const emulator::Report& report) {
  if (path.empty()) return true;
  const std::string temporary = path + ".tmp";
  const std::string json = emulator::ToJson(report);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  platform::WriteAll(fd, json);
  const bool closed = ::close(fd) == 0;
  // Renamed into place, so that a reader never sees half a report.
  return closed && std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Makes the symlink; an existing symlink is replaced, any other file is kept.
bool MakeLink(const std::string& link, const std::string& target) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      std::fprintf(stderr, "KRT61xEmu: %s exists and is not a symlink\n", link.c_str());
      return false;
    }
    ::unlink(link.c_str());
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "KRT61xEmu: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Removes the symlink when it still points at our slave.
void RemoveLink(const std::string& link, const std::string& target) {
  if (link.empty()) return;
  std::vector<char> buffer(target.size() + 2);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n >= 0 && std::string(buffer.data(), static_cast<size_t>(n)) == target) ::unlink(link.c_str());
}

int OpenMaster(std::string* slave_path) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const char* name = nullptr;
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || (name = ::ptsname(fd)) == nullptr) {
    ::close(fd);
    return -1;
  }
  *slave_path = name;
  return fd;
}

int OpenSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  ::signal(SIGPIPE, SIG_IGN);
  return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

class PtyController {
 public:
  PtyController(EmulatorOptions options, int master, int signals)
      : options_(std::move(options)),
        master_(master),
        signals_(signals),
        model_(options_.controller, clock_.NowMicros()) {}

  void Run() {
    while (!stop_) {
      const uint64_t now = clock_.NowMicros();
      Deliver(now);
      if (model_.hung_up() && master_ >= 0) {
        ::close(master_);  // the host sees the line drop
        master_ = -1;
      }
      Wait(now);
    }
  }

  bool WriteReportNow() { return WriteReport(options_.report_path, model_.ReportAt(clock_.NowMicros())); }

 private:
  // Writes what has left the controller to a host that listens at its line.
  void Deliver(uint64_t now) {
    host_ = ReadHost();
    const bool listening = HostPresent();
    if (!listening || !host_ || !(host_->line == held_line_)) held_.clear();  // lost on the wire
    for (const emulator::Emission& e : model_.TakeDepartedBy(now)) {
      if (!listening || !host_ || !(host_->line == e.line)) continue;  // lost on the wire
      Transmit(e);
    }
    FlushHeld();
  }

  // What the terminal does not take now is lost, as on a wire into a host
  // that does not listen; or, with tx_blocks, it waits in the transmitter
  // (the pty's buffer is finite: a host that does not read fills it), and
  // the controller takes no command until it is out.
  void Transmit(const emulator::Emission& e) {
    if (!options_.controller.tx_blocks) {
      platform::WriteAll(master_, std::string_view(reinterpret_cast<const char*>(e.wire.data()), e.wire.size()));
      return;
    }
    held_line_ = e.line;
    held_.insert(held_.end(), e.wire.begin(), e.wire.end());
  }

  void FlushHeld() {
    while (!held_.empty()) {
      const ssize_t n = ::write(master_, held_.data(), held_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the host has not read: the transmitter waits
      held_.erase(held_.begin(), held_.begin() + n);
    }
  }

  // Whether a host has the slave open; bytes written without one would wait
  // in the terminal for the next host instead of being lost like on a wire.
  bool HostPresent() const {
    if (master_ < 0) return false;
    pollfd p{master_, POLLOUT, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
  }

  std::optional<HostLine> ReadHost() const {
    return master_ >= 0 ? emulator::ReadTerminalLine(master_) : std::nullopt;
  }

  uint64_t Timeout(uint64_t now, bool held) const {
    uint64_t timeout = no_host_ ? kReopenPollUs : kIdlePollUs;
    if (held) timeout = std::min(timeout, kHeldPollUs);
    if (const std::optional<uint64_t> next = model_.NextDeparture()) {
      timeout = std::min(timeout, *next > now ? *next - now : 0);
    }
    return timeout;
  }

  // How far the bytes already taken run ahead of the clock on the wire.
  uint64_t WireAhead(uint64_t now) const {
    if (!options_.controller.pace) return 0;
    const uint64_t free_at = model_.HostLineFreeAt();
    return free_at > now ? free_at - now : 0;
  }

  // How many bytes the wire can take before it runs the lead ahead.
  size_t WireRoom(uint64_t ahead) const {
    if (!options_.controller.pace || !host_) return SIZE_MAX;
    const uint64_t per_byte = std::max<uint64_t>(1, emulator::WireTimeMicros(1, host_->line));
    return std::max<size_t>(1, static_cast<size_t>((kWireLeadUs - ahead) / per_byte));
  }

  void Wait(uint64_t now) {
    const size_t room = model_.RxRoom(now);
    const bool held = !held_.empty() || (host_ && host_->flow_control && room == 0);
    const uint64_t ahead = WireAhead(now);
    const bool wire_full = ahead > kWireRefillUs;
    const bool deaf = model_.HearingLeft() == 0;
    const bool watch_master = master_ >= 0 && !no_host_ && !held && !wire_full && !deaf;
    // A pty master says nothing when its peer reads: look again for room.
    uint64_t timeout = Timeout(now, held);
    if (wire_full) timeout = std::min(timeout, ahead - kWireRefillUs);

    pollfd fds[2] = {{signals_, POLLIN, 0}, {watch_master ? master_ : -1, POLLIN, 0}};
    const timespec ts{static_cast<time_t>(timeout / kMicrosPerSecond),
                      static_cast<long>(timeout % kMicrosPerSecond) * kNanosPerMicro};
    if (::ppoll(fds, 2, &ts, nullptr) < 0 && errno != EINTR) {
      stop_ = true;
      return;
    }
    if (fds[0].revents & POLLIN) HandleSignal();
    no_host_ = false;
    if (!watch_master) return;
    if (fds[1].revents & POLLIN) {
      const size_t rx_limit = host_ && host_->flow_control ? room : SIZE_MAX;
      Receive(std::min({rx_limit, WireRoom(ahead), model_.HearingLeft()}));
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      no_host_ = true;
    }
  }

  // Takes at most `limit` bytes from the host.
  void Receive(size_t limit) {
    uint8_t buffer[kReadChunk];
    const size_t wanted = std::min(limit, sizeof(buffer));
    const ssize_t n = ::read(master_, buffer, wanted);
    if (n < 0) {
      if (errno == EIO) no_host_ = true;  // the host closed the slave
      return;
    }
    // The settings the host had when it wrote these bytes, or newer ones.
    host_ = ReadHost();
    if (n == 0 || !host_) return;
    model_.HostSends(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), *host_, clock_.NowMicros());
  }

  void HandleSignal() {
    signalfd_siginfo info;
    while (::read(signals_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      if (info.ssi_signo == SIGUSR1) {
        if (!WriteReportNow()) std::fprintf(stderr, "KRT61xEmu: cannot write the report\n");
      } else if (info.ssi_signo == SIGUSR2) {
        PowerCycle();
      } else {
        stop_ = true;
      }
    }
  }

  // Off and on again: a controller fresh from power-on, nothing in flight.
  void PowerCycle() {
    model_ = VirtualController(options_.controller, clock_.NowMicros());
    held_.clear();
    std::fprintf(stderr, "KRT61xEmu: power cycled: unloaded, at %u bit/s\n", options_.controller.start_rate);
  }

  EmulatorOptions options_;
  int master_;
  int signals_;
  platform::RealClock clock_;
  VirtualController model_;
  std::optional<HostLine> host_;
  std::vector<uint8_t> held_;  // what the transmitter could not hand over yet
  emulator::LineSettings held_line_;
  bool no_host_ = false;
  bool stop_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  EmulatorOptions options;
  std::string error;
  if (!emulator::ParseEmulatorOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "KRT61xEmu: %s\n%s", error.c_str(), emulator::kEmulatorUsage);
    return kUsageExit;
  }
  const int signals = OpenSignals();
  std::string slave;
  const int master = OpenMaster(&slave);
  if (signals < 0 || master < 0) {
    std::fprintf(stderr, "KRT61xEmu: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return kFailureExit;
  }
  const HostLine start{{options.controller.start_rate, options.controller.framing}, false};
  if (!emulator::WriteTerminalLine(master, start)) {
    std::fprintf(stderr, "KRT61xEmu: cannot set up the pseudo-terminal: %s\n", std::strerror(errno));
    return kFailureExit;
  }
  if (!options.link_path.empty() && !MakeLink(options.link_path, slave)) return kFailureExit;
  std::printf("%s\n", slave.c_str());
  std::fflush(stdout);

  PtyController controller(options, master, signals);
  controller.Run();
  const bool reported = controller.WriteReportNow();
  RemoveLink(options.link_path, slave);
  if (!reported) {
    std::fprintf(stderr, "KRT61xEmu: cannot write the report to %s\n", options.report_path.c_str());
    return kFailureExit;
  }
  return 0;
}
