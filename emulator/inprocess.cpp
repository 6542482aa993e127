/*
 * Answers the transport's control requests from a VirtualController held in memory. Handle sorts
 * each request by code and passes it to the Shared state, which the InProcessController and its
 * handles hold together, so a target attached through one handle is seen by the others.
 * SendCommand feeds host bytes to the model, Pump moves what has left the model into the target's
 * queue, and GetEvent takes from that queue, sleeping on the installed clock. Commands and event
 * waits need the id that AddTarget gave out. Nothing here takes a lock, so calls on one controller
 * must not overlap.
 */
#include "emulator/inprocess.h"

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "transport/driver_contract.h"
#include "transport/hci.h"

namespace emulator {
namespace {

constexpr uint64_t kMicrosPerMilli = 1000;
// Events the driver holds for a target before it drops what comes.
constexpr size_t kTargetEventLimit = 256;
constexpr uint8_t kMaxParityCode = static_cast<uint8_t>(Parity::kSpace);
constexpr uint8_t kMaxStopBitsCode = static_cast<uint8_t>(StopBits::kTwo);

struct Target {
  uint32_t id = 0;
  const void* owner = nullptr;  // the handle that attached it
  HostLine host;
  std::deque<std::vector<uint8_t>> events;
};

// Takes a fixed-size record only when the size matches exactly. Copying, rather than casting the
// pointer, also works for an unaligned buffer.
template <typename Record>
bool Decode(const void* in, DWORD in_size, Record* record) {
  if (in_size != sizeof(Record) || in == nullptr) return false;
  std::memcpy(record, in, sizeof(Record));
  return true;
}

// Checks the descriptor before its codes become enums: the port name must end within its array,
// the rate must not be 0, and parity above 4 or stop bits above 2 are refused, so both casts give
// named values.
std::optional<HostLine> HostLineOf(const TargetDescriptor& d) {
  if (std::memchr(d.port_name, 0, sizeof(d.port_name)) == nullptr) return std::nullopt;
  if (d.baud_rate == 0 || d.parity > kMaxParityCode || d.stop_bits > kMaxStopBitsCode) return std::nullopt;
  HostLine host;
  host.line = {d.baud_rate, {d.byte_size, static_cast<Parity>(d.parity), static_cast<StopBits>(d.stop_bits)}};
  host.flow_control = d.flow_control != 0;
  return host;
}

}  // namespace

struct InProcessController::Shared {
  explicit Shared(ControllerSettings settings)
      : model(std::move(settings), platform::CurrentClock().NowMicros()) {}

  VirtualController model;
  std::optional<Target> target;
  // Goes up with each attach, so the id of a removed target does not match the target that follows
  // it.
  uint32_t next_id = 1;
  DriverCounts counts;

  // Routes what has left the controller by `now`: events on the line the
  // attached target listens at reach it; everything else is lost on the wire.
  void Pump(uint64_t now) {
    for (Emission& e : model.TakeDepartedBy(now)) {
      // The whole line must match, framing as well as rate: a target at 115200 8N1 gets nothing
      // that was sent at 115200 8E1.
      if (!target || !e.is_event || !(e.line == target->host.line)) continue;
      // With 256 events waiting, the newcomer is dropped and the older ones stay in order.
      if (target->events.size() >= kTargetEventLimit) {
        ++counts.events_dropped;
        continue;
      }
      target->events.emplace_back(e.wire.begin() + 1, e.wire.end());  // without the H4 indicator
    }
  }

  bool Attached(uint32_t id) const { return target && target->id == id; }

  DWORD AddTarget(const void* owner, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    TargetDescriptor descriptor;
    if (!Decode(in, in_size, &descriptor) || out_size < TARGET_ID_SIZE) return ERROR_INVALID_PARAMETER;
    const std::optional<HostLine> host = HostLineOf(descriptor);
    if (!host) return ERROR_INVALID_PARAMETER;
    if (target) return ERROR_BUSY;  // one target at a time
    // Done while no target is attached, so that whatever left the controller earlier is lost and
    // the new target starts with an empty queue.
    Pump(platform::CurrentClock().NowMicros());
    target = Target{next_id++, owner, *host, {}};
    ++counts.attaches;
    std::memcpy(out, &target->id, TARGET_ID_SIZE);
    *returned = TARGET_ID_SIZE;
    return ERROR_SUCCESS;
  }

  DWORD RemoveTarget(const void* in, DWORD in_size) {
    uint32_t id = 0;
    if (!Decode(in, in_size, &id) || !Attached(id)) return ERROR_INVALID_PARAMETER;
    // Settles the traffic up to now while the target is still there, so an overflow still shows in
    // events_dropped. The queue then goes with the target.
    Pump(platform::CurrentClock().NowMicros());
    target.reset();
    ++counts.detaches;
    return ERROR_SUCCESS;
  }

  DWORD SendCommand(const void* in, DWORD in_size) {
    CommandRequest request;
    // The packet is of variable length, so the size may lie anywhere from the bare header to the
    // full struct.
    if (in == nullptr || in_size < COMMAND_REQUEST_HEADER_SIZE || in_size > sizeof(request)) {
      return ERROR_INVALID_PARAMETER;
    }
    std::memcpy(&request, in, in_size);
    const uint32_t length = request.packet_length;
    // Three lengths must agree: the buffer's, packet_length, and the parameter count in the third
    // packet byte. An HCI Reset, 03 0C 00, has packet_length 3 and no parameters, so in_size must
    // be the request header plus 3.
    if (length != in_size - COMMAND_REQUEST_HEADER_SIZE || length < HCI_COMMAND_HEADER_SIZE ||
        length != HCI_COMMAND_HEADER_SIZE + static_cast<uint32_t>(request.packet_bytes[2])) {
      return ERROR_INVALID_PARAMETER;
    }
    if (!Attached(request.target_id)) return ERROR_INVALID_PARAMETER;
    if (model.hung_up()) return ERROR_DEVICE_NOT_CONNECTED;

    std::vector<uint8_t> wire{H4_COMMAND};
    wire.insert(wire.end(), request.packet_bytes, request.packet_bytes + length);
    platform::Clock& clock = platform::CurrentClock();
    const uint64_t now = clock.NowMicros();
    const uint64_t free_at = model.HostSends(wire, target->host, now);
    if (free_at > now) clock.SleepMicros(free_at - now);  // held back by RTS/CTS
    return ERROR_SUCCESS;
  }

  DWORD GetEvent(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    EventRequest request;
    // An empty output buffer is refused because 0 returned bytes is how a timeout is reported.
    if (!Decode(in, in_size, &request) || out_size == 0) return ERROR_INVALID_PARAMETER;
    if (!Attached(request.target_id)) return ERROR_INVALID_PARAMETER;
    platform::Clock& clock = platform::CurrentClock();
    const uint64_t deadline = clock.NowMicros() + request.timeout_ms * kMicrosPerMilli;
    // Moves from one departure to the next instead of polling. With the deadline at 50000 and a
    // departure at 12000, it sleeps until 12000, pumps and looks at the queue again; if that
    // emission did not reach the target, the wait goes on.
    for (;;) {
      // Comes before the look at the queue, so events still queued are not handed out after a
      // hang-up.
      if (model.hung_up()) return ERROR_DEVICE_NOT_CONNECTED;
      const uint64_t now = clock.NowMicros();
      Pump(now);
      if (!target->events.empty()) {
        const std::vector<uint8_t>& event = target->events.front();
        // A longer event is cut to the caller's buffer, and its tail is gone with the pop below.
        const DWORD n = std::min<DWORD>(out_size, static_cast<DWORD>(event.size()));
        std::memcpy(out, event.data(), n);
        *returned = n;
        target->events.pop_front();
        return ERROR_SUCCESS;
      }
      const std::optional<uint64_t> next = model.NextDeparture();
      // Nothing can arrive in time, so the rest of the timeout is slept through and the call
      // succeeds with 0 bytes. A departure exactly at the deadline is still waited for.
      if (!next || *next > deadline) {
        if (deadline > now) clock.SleepMicros(deadline - now);
        *returned = 0;
        return ERROR_SUCCESS;
      }
      if (*next > now) clock.SleepMicros(*next - now);
    }
  }

  // Only counts the request; begins and ends are not matched against each other.
  DWORD Bracket(DWORD in_size, int* count) {
    if (in_size != 0) return ERROR_INVALID_PARAMETER;
    ++*count;
    return ERROR_SUCCESS;
  }

  // Drops the target only if the closing handle attached it. RemoveTarget, by contrast, goes by id
  // and accepts it from another handle.
  void Close(const void* owner) {
    if (target && target->owner == owner) {
      target.reset();
      ++counts.detaches;
    }
  }
};

namespace {

// Passes its own address as the owner when it attaches a target, and its destructor detaches that
// target. Its shared pointer keeps the model alive even when the InProcessController goes first.
class Handle final : public platform::DeviceFile {
 public:
  explicit Handle(std::shared_ptr<InProcessController::Shared> shared) : shared_(std::move(shared)) {
    ++shared_->counts.opens;
  }
  ~Handle() override { shared_->Close(this); }

  DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    *returned = 0;
    switch (code) {
      case IOCTL_ADD_TARGET: return shared_->AddTarget(this, in, in_size, out, out_size, returned);
      case IOCTL_REMOVE_TARGET: return shared_->RemoveTarget(in, in_size);
      case IOCTL_SEND_HCI_COMMAND: return shared_->SendCommand(in, in_size);
      case IOCTL_GET_HCI_EVENT: return shared_->GetEvent(in, in_size, out, out_size, returned);
      case IOCTL_BRINGUP_BEGIN: return shared_->Bracket(in_size, &shared_->counts.begins);
      case IOCTL_BRINGUP_END: return shared_->Bracket(in_size, &shared_->counts.ends);
      default: return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  std::shared_ptr<InProcessController::Shared> shared_;
};

}  // namespace

InProcessController::InProcessController(ControllerSettings settings)
    : shared_(std::make_shared<Shared>(std::move(settings))) {}

InProcessController::~InProcessController() {
  if (!registered_name_.empty()) platform::UnregisterDevice(registered_name_);
}

void InProcessController::Register(const std::string& name) {
  registered_name_ = name;
  // The device table must not keep the controller alive, so the callback holds a weak pointer;
  // once the state is gone, opening fails with ERROR_FILE_NOT_FOUND.
  std::weak_ptr<Shared> weak = shared_;
  platform::RegisterDevice(name, [weak](DWORD, DWORD, DWORD* error) -> std::unique_ptr<platform::DeviceFile> {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    return std::make_unique<Handle>(std::move(shared));
  });
}

std::unique_ptr<platform::DeviceFile> InProcessController::Open() { return std::make_unique<Handle>(shared_); }

Report InProcessController::report() const { return shared_->model.ReportAt(platform::CurrentClock().NowMicros()); }
DriverCounts InProcessController::counts() const { return shared_->counts; }
bool InProcessController::target_attached() const { return shared_->target.has_value(); }

}  // namespace emulator
