// A client of QEMU's machine protocol (QMP) on a Unix socket: what the field
// tests need to plug and unplug USB adapters and to wake a sleeping guest.
#ifndef KRT_TESTS_FIELD_QMP_H
#define KRT_TESTS_FIELD_QMP_H

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace krt_field {

class Qmp {
 public:
  Qmp() = default;
  ~Qmp();
  Qmp(const Qmp&) = delete;
  Qmp& operator=(const Qmp&) = delete;

  // Connects (QEMU makes the socket shortly after it starts) and leaves the
  // greeting's capability negotiation done. False with *error when it cannot.
  bool Connect(const std::filesystem::path& socket, std::chrono::milliseconds limit, std::string* error);
  // Sends one command (a JSON object) and returns QEMU's answer to it, the
  // line with "return" or "error"; events on the way are skipped. "" when the
  // connection fails or no answer comes within the limit.
  std::string Execute(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool ReadLine(std::string* line, std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string buffered_;
};

// Waits until the guest has suspended itself (QEMU's status "suspended"),
// calls `while_asleep`, then wakes it. False when it did not suspend within
// `limit` or did not take the wake-up.
bool WakeOnceAsleep(Qmp& qmp, const std::function<void()>& while_asleep, std::chrono::milliseconds limit);

// The commands, as JSON.
std::string QmpUsbSerialAdd(const std::string& id, const std::string& chardev, const std::string& serial);
std::string QmpDeviceDel(const std::string& id);
std::string QmpSerialChardevAdd(const std::string& id, const std::string& host_tty);
inline constexpr char kQmpQueryStatus[] = R"({"execute": "query-status"})";
inline constexpr char kQmpSystemWakeup[] = R"({"execute": "system_wakeup"})";

}  // namespace krt_field

#endif
