/*
 * Serves control requests for serial HCI links through one device handle. Control looks the code
 * up in a table and passes the request to its handler, which checks the sizes before it reads or
 * writes a buffer. Attach opens a port, starts a link on it and returns an id; Send and ReadEvent
 * find the link by that id, and Detach removes and closes it. The map of links and the port claims
 * are shared between requests under one mutex, which is released before a command is sent or an
 * event awaited.
 */
#include "driver/quentral_device.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <span>

#include "driver/line_settings.h"
#include "driver/port_map.h"
#include "driver/h4_link.h"
#include "driver/link_capture.h"
#include "driver/serial_port.h"
#include "platform/posix/printable.h"
#include "transport/driver_contract.h"
#include "transport/hci.h"

namespace driver {
namespace {

// Identifiers are handed out once per process, across all handles.
std::atomic<uint64_t> next_target_id{1};
// The counter is wider than the 32-bit id, so running out shows as a larger value instead of
// wrapping round to an id already given out.
constexpr uint64_t kLastTargetId = UINT32_MAX;

struct Request {
  const uint8_t* in;
  DWORD in_size;
  uint8_t* out;
  DWORD out_size;
  DWORD* returned;
};

// Copies instead of casting, since the request bytes need not be aligned for T. Nothing is
// bounds-checked here: the caller must have made sure that sizeof(T) bytes are there.
template <typename T>
T Load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// A whole HCI command: its header and exactly the parameters it announces.
bool IsWholeCommand(std::span<const uint8_t> packet) {
  // The size test comes first because the header's last byte, the parameter length, is read next.
  // With HCI's three-byte header, a length byte of 2 demands a packet of exactly five bytes.
  return packet.size() >= HCI_COMMAND_HEADER_SIZE &&
         packet.size() == size_t{HCI_COMMAND_HEADER_SIZE} + packet[HCI_COMMAND_HEADER_SIZE - 1];
}

void ReportUnmappedPort(std::string_view com_name) {
  platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: " + NoDeviceFileText(com_name) + "\n"));
}

class QuentralDevice final : public platform::DeviceFile {
 public:
  QuentralDevice(PortResolver resolver, std::unique_ptr<BtsnoopWriter> capture)
      : resolver_(std::move(resolver)), capture_(std::move(capture)) {}
  // Each reader is stopped before the capture it writes to goes, even where a
  // request still holds its target.
  ~QuentralDevice() override {
    for (auto& [id, target] : targets_) target->Close();
  }

  DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override;

 private:
  struct Handler {
    DWORD code;
    DWORD (QuentralDevice::*serve)(const Request&);
  };
  static const Handler kHandlers[];

  DWORD Attach(const Request& r);
  DWORD Detach(const Request& r);
  DWORD Send(const Request& r);
  DWORD ReadEvent(const Request& r);
  DWORD Bracket(const Request& r);

  // A request holds its target while it runs; a detach meanwhile ends it.
  std::shared_ptr<H4Link> Find(uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(id);
    return it == targets_.end() ? nullptr : it->second;
  }

  PortResolver resolver_;
  // Being declared before targets_, the claims are destroyed after the map, once the destructor
  // has closed its links.
  PortClaims claims_;  // the run's ports, from the first attach to the close of the handle
  std::unique_ptr<BtsnoopWriter> capture_;  // declared before the targets, which write to it
  std::mutex mutex_;  // guards the map, not the requests: a wait for an event holds no lock here
  std::map<uint32_t, std::shared_ptr<H4Link>> targets_;
};

const QuentralDevice::Handler QuentralDevice::kHandlers[] = {
    {IOCTL_ADD_TARGET, &QuentralDevice::Attach},     {IOCTL_REMOVE_TARGET, &QuentralDevice::Detach},
    {IOCTL_SEND_HCI_COMMAND, &QuentralDevice::Send}, {IOCTL_GET_HCI_EVENT, &QuentralDevice::ReadEvent},
    {IOCTL_BRINGUP_BEGIN, &QuentralDevice::Bracket}, {IOCTL_BRINGUP_END, &QuentralDevice::Bracket},
};

DWORD QuentralDevice::Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                              DWORD* returned) {
  *returned = 0;
  // The returned count is already zero at this point, so a handler sets it only when it succeeds
  // with output.
  const Request request{static_cast<const uint8_t*>(in), in_size, static_cast<uint8_t*>(out), out_size, returned};
  for (const Handler& handler : kHandlers) {
    if (handler.code == code) return (this->*handler.serve)(request);
  }
  return ERROR_INVALID_FUNCTION;
}

DWORD QuentralDevice::Attach(const Request& r) {
  if (r.in_size != sizeof(TargetDescriptor) || r.out_size != TARGET_ID_SIZE) return ERROR_INVALID_PARAMETER;
  const auto descriptor = Load<TargetDescriptor>(r.in);
  const void* terminator = std::memchr(descriptor.port_name, '\0', sizeof(descriptor.port_name));
  const std::optional<LineSettings> settings = LineSettingsFrom(descriptor);
  // Without a terminator inside port_name, the string_view below would run past the end of the
  // array.
  if (terminator == nullptr || !settings) return ERROR_INVALID_PARAMETER;

  const std::string_view com_name(descriptor.port_name);
  const std::optional<std::string> path = resolver_(com_name);
  if (!path) {
    ReportUnmappedPort(com_name);
    return ERROR_FILE_NOT_FOUND;
  }
  // The id is used up even when the open or the start below fails, so ids may have gaps but do not
  // repeat.
  const uint64_t id = next_target_id.fetch_add(1);
  if (id > kLastTargetId) return ERROR_NO_MORE_ITEMS;
  DWORD error = ERROR_SUCCESS;
  const auto target_id = static_cast<uint32_t>(id);
  {
    // Held through the open and the start, so two attaches cannot change claims_ at once; lookups
    // of other targets wait meanwhile.
    std::lock_guard lock(mutex_);  // the claims too
    std::unique_ptr<SerialPort> port = SerialPort::Open(*path, *settings, &error, claims_);
    if (!port) return error;
    // Each link gets its own observer, all on the one writer; without a capture the link gets a
    // null one.
    std::unique_ptr<LinkCapture> capture = capture_ ? std::make_unique<LinkCapture>(*capture_) : nullptr;
    std::shared_ptr<H4Link> target = H4Link::Start(std::move(port), std::move(capture), &error);
    if (!target) return error;
    targets_[target_id] = std::move(target);
  }
  std::memcpy(r.out, &target_id, sizeof(target_id));
  *r.returned = sizeof(target_id);
  return ERROR_SUCCESS;
}

DWORD QuentralDevice::Detach(const Request& r) {
  if (r.in_size != TARGET_ID_SIZE || r.out_size != 0) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<H4Link> target;
  {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(Load<uint32_t>(r.in));
    if (it == targets_.end()) return ERROR_INVALID_HANDLE;
    // Taken out under the lock but closed after it: new requests no longer find the target, a
    // second detach gets ERROR_INVALID_HANDLE, and the close does not hold up the other targets.
    target = std::move(it->second);
    targets_.erase(it);
  }
  return target->Close();
}

DWORD QuentralDevice::Send(const Request& r) {
  if (r.in_size < COMMAND_REQUEST_HEADER_SIZE || r.out_size != 0) return ERROR_INVALID_PARAMETER;
  const auto length = Load<uint32_t>(r.in + offsetof(CommandRequest, packet_length));
  // The length is capped and must account for every byte behind the header before the span is
  // made, so the span stays inside the request.
  if (length > MAX_COMMAND_PACKET || r.in_size != COMMAND_REQUEST_HEADER_SIZE + length) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::span<const uint8_t> packet(r.in + COMMAND_REQUEST_HEADER_SIZE, length);
  // An empty packet passes the length checks above and is refused here.
  if (!IsWholeCommand(packet)) return ERROR_INVALID_PARAMETER;
  const std::shared_ptr<H4Link> target = Find(Load<uint32_t>(r.in + offsetof(CommandRequest, target_id)));
  if (target == nullptr) return ERROR_INVALID_HANDLE;
  return target->SendCommand(packet);
}

DWORD QuentralDevice::ReadEvent(const Request& r) {
  if (r.in_size != sizeof(EventRequest) || r.out_size == 0 || r.out_size > EVENT_ROOM) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto request = Load<EventRequest>(r.in);
  const std::shared_ptr<H4Link> target = Find(request.target_id);
  if (target == nullptr) return ERROR_INVALID_HANDLE;
  size_t placed = 0;
  const DWORD error = target->ReadEvent(std::span<uint8_t>(r.out, r.out_size), request.timeout_ms, &placed);
  // On an error the count stays at the zero that Control set, whatever was placed.
  if (error == ERROR_SUCCESS) *r.returned = static_cast<DWORD>(placed);
  return error;
}

// The run's brackets change nothing here.
DWORD QuentralDevice::Bracket(const Request& r) {
  // Begin and end share this handler, which accepts only a request without input or output.
  return r.in_size == 0 && r.out_size == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

}  // namespace

std::unique_ptr<platform::DeviceFile> OpenQuentralDevice(PortResolver resolver,
                                                         std::unique_ptr<BtsnoopWriter> capture) {
  // The capture may be null; attaches then run unrecorded.
  return std::make_unique<QuentralDevice>(std::move(resolver), std::move(capture));
}

}  // namespace driver
