/*
 * Speaks QEMU's machine protocol as one line of JSON per message over a Unix socket. Connect must
 * succeed before Execute can get an answer; both read through ReadLine, which keeps bytes past a
 * line's end in buffered_ for the next call. The free functions at the end build command strings
 * for Execute, and WakeOnceAsleep polls through it. Answers are matched by substring, not parsed
 * as JSON.
 */
#include "tests/field/qmp.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace krt_field {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectRetry = std::chrono::milliseconds(20);
constexpr size_t kReadChunk = 4096;
constexpr char kCapabilities[] = R"({"execute": "qmp_capabilities"})";

// Events carry neither key, so Execute reads past them to the command's answer.
bool IsAnswer(const std::string& line) {
  return line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos;
}

}  // namespace

Qmp::~Qmp() {
  if (fd_ >= 0) ::close(fd_);
}

bool Qmp::Connect(const std::filesystem::path& socket_path, std::chrono::milliseconds limit, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` leaves room for the terminating zero that strcpy writes: a path of exactly
  // sizeof(sun_path) bytes is refused.
  if (socket_path.native().size() >= sizeof(address.sun_path)) {
    *error = "the QMP socket path is too long: " + socket_path.string();
    return false;
  }
  std::strcpy(address.sun_path, socket_path.c_str());
  const auto until = Clock::now() + limit;
  while (true) {
    // QEMU may not be listening yet, so each attempt takes a fresh socket; the deadline is checked
    // after an attempt, so even a zero limit tries once.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    // Saved first because close may overwrite errno.
    const int why = errno;
    ::close(fd_);
    fd_ = -1;
    if (Clock::now() >= until) {
      *error = "cannot connect to QEMU's QMP socket " + socket_path.string() + ": " + std::strerror(why);
      return false;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
  std::string greeting;
  if (!ReadLine(&greeting, until) || greeting.find("\"QMP\"") == std::string::npos) {
    *error = "no QMP greeting on " + socket_path.string() + ": " + greeting;
    return false;
  }
  // QEMU takes no other command until this one has been accepted.
  const std::string answer = Execute(kCapabilities);
  if (answer.find("\"return\"") == std::string::npos) {
    *error = "QMP refused the capabilities: " + answer;
    return false;
  }
  return true;
}

std::string Qmp::Execute(const std::string& command, std::chrono::milliseconds limit) {
  if (fd_ < 0) return "";
  const std::string line = command + "\n";
  // MSG_NOSIGNAL turns a vanished QEMU into an empty answer instead of a SIGPIPE that ends the
  // process.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
  const auto until = Clock::now() + limit;
  for (std::string answer; ReadLine(&answer, until);) {
    if (IsAnswer(answer)) return answer;
  }
  return "";
}

bool Qmp::ReadLine(std::string* line, Clock::time_point until) {
  while (true) {
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      *line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    // Rounds down to whole milliseconds: 0.9 ms left counts as 0 and times out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

bool WakeOnceAsleep(Qmp& qmp, const std::function<void()>& while_asleep, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // An empty answer counts as not yet asleep and is retried until the limit.
  while (qmp.Execute(kQmpQueryStatus).find("\"suspended\"") == std::string::npos) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kConnectRetry);
  }
  while_asleep();
  return qmp.Execute(kQmpSystemWakeup).find("\"return\"") != std::string::npos;
}

// The chardev must already exist; arguments go into the JSON unescaped, so they must hold no
// quotes or backslashes.
std::string QmpUsbSerialAdd(const std::string& id, const std::string& chardev, const std::string& serial) {
  return R"({"execute": "device_add", "arguments": {"driver": "usb-serial", "bus": "xhci.0", "id": ")" + id +
         R"(", "chardev": ")" + chardev + R"(", "serial": ")" + serial + R"("}})";
}

// A "return" only acknowledges the request; the guest finishes the removal later.
std::string QmpDeviceDel(const std::string& id) {
  return R"({"execute": "device_del", "arguments": {"id": ")" + id + R"("}})";
}

std::string QmpSerialChardevAdd(const std::string& id, const std::string& host_tty) {
  return R"({"execute": "chardev-add", "arguments": {"id": ")" + id +
         R"(", "backend": {"type": "serial", "data": {"device": ")" + host_tty + R"("}}}})";
}

}  // namespace krt_field
