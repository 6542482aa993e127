// A transport driver for the device table that plays a scripted controller on
// the virtual clock and records every request, for tests of the system.
#ifndef KRT_TESTS_SUPPORT_SCRIPTED_DRIVER_H
#define KRT_TESTS_SUPPORT_SCRIPTED_DRIVER_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/seams.h"
#include "transport/driver_contract.h"

namespace krt_test {

using Bytes = std::vector<uint8_t>;

// Command Complete for `opcode` with `status`.
Bytes CommandComplete(uint16_t opcode, uint8_t status = 0, uint8_t num_packets = 1);

// One request as the driver saw it.
struct Request {
  uint64_t time_ms = 0;
  DWORD code = 0;
  Bytes input;
  DWORD out_size = 0;
  DWORD error = ERROR_SUCCESS;
  Bytes output;

  // The packet of a send, the descriptor of an attach.
  Bytes Packet() const;
  TargetDescriptor Descriptor() const;
  uint32_t Rate() const;  // of an attach
  uint32_t Target() const;  // of a detach, send or read
  uint32_t TimeoutMs() const;
};

// "ATTACH COM3 115200" / "SEND 03 0c 00" / "READ 6 2000ms -> 0e 04 ..." / ...
std::string Describe(const Request& request);

// What the controller answers to one opcode.
struct Reply {
  std::vector<Bytes> events;  // none: silent
  uint64_t delay_ms = 0;      // after the command, before the first event
};

struct ControllerScript {
  // The rate the controller listens at; 0 hears the host at any rate.
  uint32_t rate = 115200;
  // Where the controller comes out of its launch record; 0 stays.
  uint32_t post_launch_rate = 0;
  // Overrides; every other opcode gets Command Complete with status 0.
  std::map<uint16_t, Reply> replies;
  // Whether HCI_VS_UPDATE_UART_BAUD_RATE moves the controller after its answer.
  bool follows_rate_command = true;
  // Whether the controller runs its image; a launch record sets it.
  bool loaded = false;
};

class ScriptedDriver {
 public:
  explicit ScriptedDriver(platform::VirtualClock& clock, ControllerScript script = {});
  ~ScriptedDriver();
  ScriptedDriver(const ScriptedDriver&) = delete;
  ScriptedDriver& operator=(const ScriptedDriver&) = delete;

  ControllerScript& script();
  // An event that waits for the attached (or next) target from now on.
  void QueueEvent(Bytes event, uint64_t delay_ms = 0);
  // The nth (0-based) request with `code` fails with `error`. A failed detach
  // still ends its target, as it must when the device is gone.
  void FailRequest(DWORD code, int nth, DWORD error);
  // The nth request with `code` succeeds but reports `count` bytes returned;
  // an attach that reports a count other than 4 has attached nothing.
  void ReturnCount(DWORD code, int nth, DWORD count);
  // Every send of a packet with `opcode` fails with `error`.
  void FailSendOf(uint16_t opcode, DWORD error);
  // Opening the device fails with `error`.
  void FailOpen(DWORD error);

  const std::vector<Request>& requests() const;
  std::vector<Request> RequestsWithCode(DWORD code) const;
  std::vector<std::string> Described() const;
  bool attached() const;
  uint32_t controller_rate() const;
  // Whether the controller heard a launch record.
  bool loaded() const;
  // Requests that broke the calling order: a second attach, a send or read
  // for a target that is not attached, anything after the end request.
  const std::vector<std::string>& violations() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace krt_test

#endif
