/*
 * Stands in for the transport driver behind the device table. A request on an open file reaches
 * State::Control, which applies a failure planned for it or serves it, then appends it to the
 * record that tests read. A served send goes on to the scripted controller, whose answers are
 * queued with the virtual time they fall due; a served read takes the front of that queue and
 * moves the clock. Open files share ownership of the State, while the device table holds only a
 * weak reference. Plans go by control code and 0-based position, so they must be set before the
 * request they aim at is made.
 */
#include "tests/support/scripted_driver.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include "transport/hci.h"

namespace krt_test {

namespace {

uint32_t Le32(const uint8_t* p) { return HciLittleEndian32(p); }

// The buffer holds exactly a space, two digits and the terminator. The first byte gets no space,
// so {0x03, 0x0c} becomes "03 0c" and an empty vector an empty string.
std::string Hex(const Bytes& bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", bytes[i]);
    out += b;
  }
  return out;
}

// ready_us is an absolute time on the virtual clock, fixed when the event is queued, not a delay
// counted from the read.
struct QueuedEvent {
  uint64_t ready_us;
  Bytes bytes;
};

}  // namespace

// The length byte 4 covers the packet count, the two opcode bytes (low byte first) and the status.
// Opcode 0xFC4C with the defaults gives 0e 04 01 4c fc 00.
Bytes CommandComplete(uint16_t opcode, uint8_t status, uint8_t num_packets) {
  return {HCI_EV_COMMAND_COMPLETE, 4, num_packets, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
          status};
}

// An input no longer than the header yields an empty packet, so a short or foreign request can
// still be described.
Bytes Request::Packet() const {
  return input.size() > COMMAND_REQUEST_HEADER_SIZE ? Bytes(input.begin() + COMMAND_REQUEST_HEADER_SIZE, input.end())
                                                    : Bytes{};
}

// Copies only from an input of exactly the descriptor's size. Other requests give an all-zero
// descriptor, and so a Rate() of 0.
TargetDescriptor Request::Descriptor() const {
  TargetDescriptor d{};
  if (input.size() == sizeof(d)) std::memcpy(&d, input.data(), sizeof(d));
  return d;
}

uint32_t Request::Rate() const { return Descriptor().baud_rate; }
uint32_t Request::Target() const { return input.size() >= 4 ? Le32(input.data()) : 0; }
// Takes the second 32-bit word of the input. In a send that word is the packet length, so the
// result is a timeout only for a read.
uint32_t Request::TimeoutMs() const { return input.size() >= 8 ? Le32(input.data() + 4) : 0; }

std::string Describe(const Request& r) {
  std::string text;
  char line[96];
  switch (r.code) {
    case IOCTL_ADD_TARGET: {
      TargetDescriptor d = r.Descriptor();
      // The precision stops the print at the end of the name field even if the name fills it
      // without a terminator.
      std::snprintf(line, sizeof(line), "ATTACH %.*s %u", PORT_NAME_FIELD_SIZE, d.port_name, d.baud_rate);
      text = line;
      break;
    }
    case IOCTL_REMOVE_TARGET: text = "DETACH"; break;
    case IOCTL_SEND_HCI_COMMAND: text = "SEND " + Hex(r.Packet()); break;
    case IOCTL_GET_HCI_EVENT:
      std::snprintf(line, sizeof(line), "READ %u %ums", r.out_size, r.TimeoutMs());
      text = line;
      // Output is recorded only on success, so a failed read shows both marks, as in "READ 80
      // 2000ms -> none !error 1167".
      text += r.output.empty() ? " -> none" : " -> " + Hex(r.output);
      break;
    case IOCTL_BRINGUP_BEGIN: text = "BEGIN"; break;
    case IOCTL_BRINGUP_END: text = "END"; break;
    default: std::snprintf(line, sizeof(line), "CODE %#x", r.code); text = line;
  }
  if (r.error != ERROR_SUCCESS) text += " !error " + std::to_string(r.error);
  return text;
}

struct ScriptedDriver::State {
  platform::VirtualClock* clock;
  ControllerScript script;
  std::vector<Request> requests;
  std::vector<std::string> violations;
  // Served strictly in queueing order, not by due time: a late event at the front holds back an
  // earlier one behind it.
  std::deque<QueuedEvent> events;
  std::map<DWORD, std::map<int, DWORD>> failures;
  std::map<DWORD, std::map<int, DWORD>> counts;
  // Requests seen so far per code, failed ones included; this is the position that failures and
  // counts are looked up by.
  std::map<DWORD, int> seen;
  std::map<uint16_t, DWORD> refused_opcodes;
  std::optional<DWORD> open_error;
  std::optional<uint32_t> attached;
  TargetDescriptor host{};
  // Rises with each attach that is served, so an identifier kept from before a detach no longer
  // matches and shows up as a violation.
  uint32_t next_id = 0x51;
  bool ended = false;

  uint64_t Now() const { return clock->NowMicros(); }

  bool Hears() const { return script.rate == 0 || host.baud_rate == script.rate; }

  void Queue(const Bytes& bytes, uint64_t delay_ms) { events.push_back({Now() + delay_ms * 1000, bytes}); }

  // A command sent at the wrong rate is dropped without an answer, and the host sees only a read
  // that times out.
  void Controller(const Bytes& packet) {
    if (!Hears() || packet.size() < HCI_COMMAND_HEADER_SIZE) return;
    const uint16_t opcode = static_cast<uint16_t>(packet[0] | packet[1] << 8);
    auto rule = script.replies.find(opcode);
    if (rule != script.replies.end()) {
      // All events of one reply get the same due time; the delay does not add up between them.
      for (const Bytes& e : rule->second.events) Queue(e, rule->second.delay_ms);
    } else {
      Queue(CommandComplete(opcode), 0);
    }
    // This happens whatever the scripted reply was, so a launch that is refused or left unanswered
    // still marks the image as loaded.
    if (opcode == HCI_OP_VS_LAUNCH_RAM) {
      script.loaded = true;
      if (script.post_launch_rate != 0) script.rate = script.post_launch_rate;
    }
    // The rate is bytes 5 to 8, after the 3-byte header and two other parameter bytes, hence at
    // least 9 bytes. 00 10 0e 00 there is 921600.
    if (opcode == HCI_OP_VS_UPDATE_UART_BAUD_RATE && script.follows_rate_command && packet.size() >= 9) {
      script.rate = Le32(packet.data() + 5);
    }
  }

  void Violation(const std::string& what) { violations.push_back(what); }

  // Reads four bytes of the input, so callers check the request's size first.
  DWORD CheckTarget(const uint8_t* in, const char* what) {
    const uint32_t id = Le32(in);
    if (!attached || *attached != id) {
      Violation(std::string(what) + " for a target that is not attached");
      return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
  }

  DWORD Attach(const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size, DWORD* returned) {
    if (in_size != sizeof(TargetDescriptor) || out_size != TARGET_ID_SIZE) return ERROR_INVALID_PARAMETER;
    if (attached) {
      Violation("attach while a target is attached");
      return ERROR_BUSY;
    }
    std::memcpy(&host, in, sizeof(host));
    attached = next_id++;
    std::memcpy(out, &*attached, TARGET_ID_SIZE);
    *returned = TARGET_ID_SIZE;
    return ERROR_SUCCESS;
  }

  DWORD Detach(const uint8_t* in, DWORD in_size, DWORD out_size) {
    if (in_size != TARGET_ID_SIZE || out_size != 0) return ERROR_INVALID_PARAMETER;
    // After a failed attach the caller still detaches what its identifier
    // holds; the driver refuses that, and nobody looks.
    if (!attached || *attached != Le32(in)) return ERROR_INVALID_PARAMETER;
    attached.reset();
    // Answers still waiting end with their target. Attach does not clear the queue, which is why
    // an event queued before an attach reaches the next target.
    events.clear();
    return ERROR_SUCCESS;
  }

  DWORD Send(const uint8_t* in, DWORD in_size, DWORD out_size) {
    // The second header word must equal the bytes that follow the header: a 3-byte packet makes an
    // 11-byte input whose length word is 3.
    if (in_size < COMMAND_REQUEST_HEADER_SIZE || out_size != 0 ||
        Le32(in + 4) != in_size - COMMAND_REQUEST_HEADER_SIZE) {
      return ERROR_INVALID_PARAMETER;
    }
    if (DWORD e = CheckTarget(in, "send")) return e;
    // A packet without a whole opcode cannot match a planned refusal. A refused send returns here,
    // before the controller hears it.
    if (in_size >= COMMAND_REQUEST_HEADER_SIZE + 2) {
      auto refused = refused_opcodes.find(static_cast<uint16_t>(in[8] | in[9] << 8));
      if (refused != refused_opcodes.end()) return refused->second;
    }
    Controller(Bytes(in + COMMAND_REQUEST_HEADER_SIZE, in + in_size));
    return ERROR_SUCCESS;
  }

  DWORD Read(const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size, DWORD* returned) {
    if (in_size != sizeof(EventRequest) || out_size == 0) return ERROR_INVALID_PARAMETER;
    if (DWORD e = CheckTarget(in, "read")) return e;
    // Widened before scaling to microseconds, since a 32-bit product would overflow from about
    // 4295 seconds on.
    const uint64_t deadline = Now() + static_cast<uint64_t>(Le32(in + 4)) * 1000;
    // An event due exactly at the deadline is still delivered. A timeout is a success that leaves
    // *returned untouched, so the count must be 0 on entry to read as no event.
    if (events.empty() || events.front().ready_us > deadline) {
      clock->AdvanceTo(deadline);
      return ERROR_SUCCESS;
    }
    QueuedEvent event = events.front();
    events.pop_front();
    clock->AdvanceTo(event.ready_us);
    *returned = std::min<DWORD>(out_size, static_cast<DWORD>(event.bytes.size()));
    // The event has already left the queue, so whatever does not fit is lost: 8 bytes read with
    // room for 6 drop the last two.
    std::memcpy(out, event.bytes.data(), *returned);
    return ERROR_SUCCESS;
  }

  DWORD Bracket(DWORD code, DWORD in_size, DWORD out_size) {
    if (in_size != 0 || out_size != 0) return ERROR_INVALID_PARAMETER;
    // Nothing sets this back, not even a new begin request; from here on each request is a
    // violation.
    if (code == IOCTL_BRINGUP_END) ended = true;
    return ERROR_SUCCESS;
  }

  DWORD Serve(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size, DWORD* returned) {
    switch (code) {
      case IOCTL_ADD_TARGET: return Attach(in, in_size, out, out_size, returned);
      case IOCTL_REMOVE_TARGET: return Detach(in, in_size, out_size);
      case IOCTL_SEND_HCI_COMMAND: return Send(in, in_size, out_size);
      case IOCTL_GET_HCI_EVENT: return Read(in, in_size, out, out_size, returned);
      case IOCTL_BRINGUP_BEGIN:
      case IOCTL_BRINGUP_END: return Bracket(code, in_size, out_size);
      default: return ERROR_INVALID_FUNCTION;
    }
  }

  DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    if (ended) Violation("request after the end request");
    Request r;
    // Taken before the request is served, so a read that waits from 5000 to 7000 ms is recorded at
    // 5000.
    r.time_ms = Now() / 1000;
    r.code = code;
    r.input.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + in_size);
    r.out_size = out_size;
    const int nth = seen[code]++;
    if (auto f = failures[code].find(nth); f != failures[code].end()) {
      r.error = f->second;
      // A planned failure bypasses Serve, so the detach that must happen all the same is repeated
      // here, for a matching identifier only.
      if (code == IOCTL_REMOVE_TARGET && in_size == TARGET_ID_SIZE && attached && *attached == Le32(static_cast<const uint8_t*>(in))) {
        attached.reset();
        events.clear();
      }
    } else {
      r.error = Serve(code, static_cast<const uint8_t*>(in), in_size, static_cast<uint8_t*>(out), out_size, returned);
      // The count is replaced after serving, so the effects stand: a send has reached the
      // controller. Only an attach is undone, below.
      if (auto c = counts[code].find(nth); c != counts[code].end()) {
        *returned = c->second;
        if (code == IOCTL_ADD_TARGET && c->second != TARGET_ID_SIZE) attached.reset();
      }
      if (r.error == ERROR_SUCCESS) {
        // A planned count may exceed the caller's buffer; the smaller of the two keeps the copy
        // inside it.
        r.output.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + std::min(*returned, out_size));
      }
    }
    requests.push_back(r);
    return r.error;
  }
};

namespace {

class ScriptedFile final : public platform::DeviceFile {
 public:
  explicit ScriptedFile(std::shared_ptr<ScriptedDriver::State> state) : state_(std::move(state)) {}
  DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    return state_->Control(code, in, in_size, out, out_size, returned);
  }

 private:
  std::shared_ptr<ScriptedDriver::State> state_;
};

}  // namespace

// Only the clock's address is kept, so the clock must outlive this driver and the files opened on
// it.
ScriptedDriver::ScriptedDriver(platform::VirtualClock& clock, ControllerScript script)
    : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->script = std::move(script);
  // With a strong reference the table's entry would keep the State alive after the ScriptedDriver
  // is gone; with this one a later open fails with ERROR_FILE_NOT_FOUND.
  std::weak_ptr<State> weak = state_;
  platform::RegisterDevice(QUENTRAL_DEVICE_NAME,
                           [weak](DWORD, DWORD, DWORD* error) -> std::unique_ptr<platform::DeviceFile> {
                             auto state = weak.lock();
                             if (!state || state->open_error) {
                               *error = state ? *state->open_error : ERROR_FILE_NOT_FOUND;
                               return nullptr;
                             }
                             return std::make_unique<ScriptedFile>(state);
                           });
}

ScriptedDriver::~ScriptedDriver() { platform::UnregisterDevice(QUENTRAL_DEVICE_NAME); }

ControllerScript& ScriptedDriver::script() { return state_->script; }
void ScriptedDriver::QueueEvent(Bytes event, uint64_t delay_ms) { state_->Queue(event, delay_ms); }
void ScriptedDriver::FailRequest(DWORD code, int nth, DWORD error) { state_->failures[code][nth] = error; }
void ScriptedDriver::ReturnCount(DWORD code, int nth, DWORD count) { state_->counts[code][nth] = count; }
void ScriptedDriver::FailSendOf(uint16_t opcode, DWORD error) { state_->refused_opcodes[opcode] = error; }
void ScriptedDriver::FailOpen(DWORD error) { state_->open_error = error; }
// The vector grows with each request, so a reference to one of its elements may dangle after the
// next; RequestsWithCode returns copies.
const std::vector<Request>& ScriptedDriver::requests() const { return state_->requests; }
bool ScriptedDriver::attached() const { return state_->attached.has_value(); }
uint32_t ScriptedDriver::controller_rate() const { return state_->script.rate; }
bool ScriptedDriver::loaded() const { return state_->script.loaded; }
const std::vector<std::string>& ScriptedDriver::violations() const { return state_->violations; }

std::vector<Request> ScriptedDriver::RequestsWithCode(DWORD code) const {
  std::vector<Request> out;
  for (const Request& r : state_->requests) {
    if (r.code == code) out.push_back(r);
  }
  return out;
}

std::vector<std::string> ScriptedDriver::Described() const {
  std::vector<std::string> out;
  for (const Request& r : state_->requests) out.push_back(Describe(r));
  return out;
}

}  // namespace krt_test
