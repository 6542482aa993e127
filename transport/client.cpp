/*
 * Wraps the driver's control requests in calls that report success as 1 or a byte count. They
 * share device_handle, which the caller of OpenTransportDevice has to set, since opening does not
 * store it. AddTarget remembers its settings in last_target_cfg, and ChangeHostBaudRate attaches
 * again from that copy, so an attach must come before a rate change.
 */
#include "transport/client.h"

#include <stdio.h>
#include <string.h>

#include "trace/debug_trace.h"
#include "trace/error_text.h"

HANDLE device_handle = INVALID_HANDLE_VALUE;
uint32_t target_id;
TransportConfig last_target_cfg;

namespace {

const char kPortNameFormat[] = "COM%d";

const char* ParityText(uint8_t parity) { return parity == 0 ? "N" : "??"; }
const char* StopBitsText(uint8_t stop_bits) { return stop_bits == 0 ? "1" : "??"; }
const char* FlowControlText(uint8_t flow_control) { return flow_control != 0 ? "Yes" : "No"; }

// `format` must take a string, two or more integers as laid out below, then three strings: name,
// rate, data bits, parity, stop bits, flow control.
void TraceAttach(const char* format, const TargetDescriptor& d) {
  DebugTrace(format, d.port_name, static_cast<int32_t>(d.baud_rate), d.byte_size, ParityText(d.parity),
             StopBitsText(d.stop_bits), FlowControlText(d.flow_control));
}

// A request without output or whose output nobody reads.
BOOL Request(DWORD code, void* in, DWORD in_size) {
  // DeviceIoControl needs somewhere to put the count when no OVERLAPPED is given, even if nobody
  // reads it.
  DWORD returned = 0;
  return DeviceIoControl(device_handle, code, in, in_size, nullptr, 0, &returned, nullptr);
}

}  // namespace

TargetDescriptor TargetDescriptorFor(const TransportConfig& config) {
  TargetDescriptor d;
  // All 10 name bytes go to the driver, so those behind the terminator must not be stack
  // leftovers.
  memset(&d, 0, sizeof(d));
  snprintf(d.port_name, sizeof(d.port_name), kPortNameFormat, config.port_number);
  d.baud_rate = config.baud_rate;
  d.byte_size = config.byte_size;
  d.parity = config.parity;
  d.stop_bits = config.stop_bits;
  d.flow_control = LowByte(config.use_flow_control);
  return d;
}

// Call it right after the failed request, before another system call replaces the error.
void TraceRefusal(const char* request) {
  char error[ERROR_TEXT_ROOM];
  DescribeError(GetLastError(), error);
  DebugTrace("The driver refused %s: %s", request, error);
}

HANDLE OpenTransportDevice() {
  return CreateFileA(QUENTRAL_DEVICE_PATH, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

int AddTarget(TransportConfig config, uint32_t* target) {
  if (device_handle == INVALID_HANDLE_VALUE) return 0;
  // Stored before the request, so the settings of a failed attach are kept too.
  last_target_cfg = config;
  TargetDescriptor descriptor = TargetDescriptorFor(config);
  uint32_t identifier = 0;  // preset, so a failed attach leaves no stale identifier
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device_handle, IOCTL_ADD_TARGET, &descriptor, sizeof(descriptor), &identifier,
                            sizeof(identifier), &returned, nullptr);
  *target = identifier;
  if (!ok) TraceRefusal("the attach");
  // Success with fewer than 4 bytes returned counts as a failure, as the identifier would be
  // incomplete.
  if (ok && returned == sizeof(identifier)) {
    TraceAttach("ChangeHostBaudRate - %s %d %d,%s,%s,%s", descriptor);
    return 1;
  }
  TraceAttach("Failed AddTarget - %s %d %d,%s,%s,%s", descriptor);
  return 0;
}

void RemoveTarget(uint32_t target) {
  if (device_handle == INVALID_HANDLE_VALUE) return;
  Request(IOCTL_REMOVE_TARGET, &target, sizeof(target));
}

int SendCommandPacket(uint32_t target, const uint8_t* packet, uint32_t length) {
  // A longer packet would overrun packet_bytes, which holds 292.
  if (device_handle == INVALID_HANDLE_VALUE || length > MAX_COMMAND_PACKET) return 0;
  CommandRequest request;
  request.target_id = target;
  request.packet_length = length;
  if (length > 0) memcpy(request.packet_bytes, packet, length);
  // Sends only the used part of the record: a 3-byte reset makes an 11-byte input.
  return Request(IOCTL_SEND_HCI_COMMAND, &request, COMMAND_REQUEST_HEADER_SIZE + length) ? 1 : 0;
}

int TakeHCIEvent(uint32_t target, uint8_t* buffer, uint32_t size, uint32_t timeout_ms) {
  if (device_handle == INVALID_HANDLE_VALUE || size > EVENT_ROOM) return 0;
  EventRequest request = {target, timeout_ms};
  // Read into a local buffer first, so a failed request leaves the caller's buffer untouched.
  uint8_t event[EVENT_ROOM];
  DWORD returned = 0;
  if (!DeviceIoControl(device_handle, IOCTL_GET_HCI_EVENT, &request, sizeof(request), event, size, &returned,
                       nullptr)) {
    return EVENT_READ_FAILED;
  }
  if (returned > size) returned = size;
  memcpy(buffer, event, returned);
  return static_cast<int>(returned);
}

int GetHCIEvent(uint32_t target, uint8_t* buffer, uint32_t size, uint32_t timeout_ms) {
  // Repeats TakeHCIEvent's test so that its 0 for a refused call is not traced as a timeout.
  if (device_handle == INVALID_HANDLE_VALUE || size > EVENT_ROOM) return 0;
  const int n = TakeHCIEvent(target, buffer, size, timeout_ms);
  if (n == EVENT_READ_FAILED) {
    // Saved first, because looking up the words can change the last error.
    const DWORD error = GetLastError();
    char words[ERROR_TEXT_ROOM];
    ErrorWords(error, words, sizeof(words));
    DebugTrace("Error in GetHCIEvent:%d (%s)%s", static_cast<int32_t>(error), words, HangUpNote(error));
    return 0;
  }
  if (n == 0) DebugTrace("GetHCIEvent: Timeout waiting for HCIEvent");
  return n;
}

int ChangeHostBaudRate(uint32_t* target, uint32_t rate) {
  DebugTrace("ChangeHostBaudRate - (%d)", static_cast<int32_t>(rate));
  last_target_cfg.baud_rate = rate;
  // The old target is given up before the new attach, so after a failure neither is attached.
  RemoveTarget(*target);
  if (!AddTarget(last_target_cfg, target)) {
    DebugTrace("ChangeHostBaudRate(%d) failed", static_cast<int32_t>(rate));
    return 0;
  }
  return 1;
}

void BeginBringUp() { Request(IOCTL_BRINGUP_BEGIN, nullptr, 0); }
void EndBringUp() { Request(IOCTL_BRINGUP_END, nullptr, 0); }
