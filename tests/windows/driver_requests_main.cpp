// krt_driver_requests COM_NUMBER: the six requests sent straight to the
// transport driver behind \\.\QUENTRAL, well-formed and malformed, with the
// virtual controller at 115200 8N1 behind COM<COM_NUMBER>. Prints one "ok:" or
// "FAILED:" line per check, and "wow64 1" when it runs under WoW64 (a 32-bit
// caller of a 64-bit driver); exit status 1 on any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include "transport/driver_contract.h"
#include "transport/hci.h"

namespace {

constexpr uint32_t kRate = 115200;
constexpr uint32_t kReplyTimeoutMs = 2000;
constexpr uint32_t kShortTimeoutMs = 200;
constexpr DWORD kTimeoutSlackMs = 20;  // the system's tick is coarser than a millisecond
constexpr DWORD kNoWin32Error = 0;
// Requests that are well-formed apart from this identifier must fail with ERROR_INVALID_HANDLE,
// which tells a failed target lookup from a malformed record.
constexpr uint32_t kNoSuchTarget = 0x5A5A5A5A;
// An HCI command: the opcode, low byte first, then the count of parameter bytes, here 0.
constexpr uint8_t kReset[] = {HCI_OP_RESET & 0xFF, HCI_OP_RESET >> 8, 0};
// The Command Complete event that answers kReset, 6 bytes: event code, 4 parameter bytes to
// follow, 1 command allowed next, the opcode echoed low byte first, and the status.
constexpr uint8_t kResetComplete[] = {HCI_EV_COMMAND_COMPLETE, 4, 1, HCI_OP_RESET & 0xFF, HCI_OP_RESET >> 8,
                                      HCI_STATUS_SUCCESS};

// The program's width: the records are proven for a 32-bit caller.
static_assert(sizeof(void*) == 4, "krt_driver_requests is built as the 32-bit program is");

// Counted by Check and turned into the exit status at the end of main.
int failures = 0;

// A failed check is counted and the run goes on, so one run reports as many results as it can.
void Check(const std::string& what, bool good, const std::string& detail = "") {
  std::printf("%s: %s%s%s\n", good ? "ok" : "FAILED", what.c_str(), detail.empty() ? "" : " -- ", detail.c_str());
  if (!good) ++failures;
}

// `out` keeps the full size that was offered, zero-filled beforehand; only `returned` tells how
// many of its bytes the driver reported.
struct Outcome {
  DWORD error;  // kNoWin32Error when the request succeeded
  DWORD returned;
  std::vector<uint8_t> out;
};

HANDLE OpenDevice() {
  return CreateFileA(QUENTRAL_DEVICE_PATH, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Sends one request exactly as described, sizes included, so that malformed ones reach the driver
// unchanged. The input is copied because DeviceIoControl takes a non-const pointer; a size of 0
// goes with a null pointer. The error is read directly after the failed call, before another call
// can replace it.
Outcome Control(HANDLE device, DWORD code, const void* in, DWORD in_size, DWORD out_size) {
  Outcome o{kNoWin32Error, 0, std::vector<uint8_t>(out_size)};
  std::vector<uint8_t> input(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + in_size);
  if (!DeviceIoControl(device, code, in_size ? input.data() : nullptr, in_size, out_size ? o.out.data() : nullptr,
                       out_size, &o.returned, nullptr)) {
    o.error = GetLastError();
  }
  return o;
}

std::string Describe(const Outcome& o) {
  return "error " + std::to_string(o.error) + ", returned " + std::to_string(o.returned);
}

// The zeroed record leaves parity, stop bits and flow control at 0, which with 8 data bits is 8N1
// without RTS/CTS. snprintf keeps the name terminated within its 10 bytes, so a name without
// terminator has to be built by hand.
TargetDescriptor Descriptor(const char* port) {
  TargetDescriptor d{};
  std::snprintf(d.port_name, sizeof d.port_name, "%s", port);
  d.baud_rate = kRate;
  d.byte_size = 8;
  return d;
}

// `length` is what the header announces and `packet_size` is what really follows; they are
// separate so that a caller can make them disagree. CommandBytes(1, 4, kReset, 3) gives 11 bytes
// whose header promises a 4-byte packet.
std::vector<uint8_t> CommandBytes(uint32_t target, uint32_t length, const uint8_t* packet, size_t packet_size) {
  std::vector<uint8_t> bytes(COMMAND_REQUEST_HEADER_SIZE + packet_size);
  std::memcpy(bytes.data(), &target, sizeof target);
  std::memcpy(bytes.data() + sizeof target, &length, sizeof length);
  if (packet_size) std::memcpy(bytes.data() + COMMAND_REQUEST_HEADER_SIZE, packet, packet_size);
  return bytes;
}

Outcome Attach(HANDLE device, const TargetDescriptor& d) {
  return Control(device, IOCTL_ADD_TARGET, &d, sizeof d, TARGET_ID_SIZE);
}

// Expects the outcome of Attach, whose `out` is 4 bytes long even after a failure, so the copy
// stays inside the vector.
uint32_t IdOf(const Outcome& attached) {
  uint32_t id = 0;
  std::memcpy(&id, attached.out.data(), sizeof id);
  return id;
}

// The well-formed case: the announced length and the bytes that follow agree.
Outcome Send(HANDLE device, uint32_t target, const uint8_t* packet, uint32_t length) {
  const std::vector<uint8_t> bytes = CommandBytes(target, length, packet, length);
  return Control(device, IOCTL_SEND_HCI_COMMAND, bytes.data(), static_cast<DWORD>(bytes.size()), 0);
}

// `room` is the output size offered to the driver, and may be smaller than the event.
Outcome ReadEvent(HANDLE device, uint32_t target, uint32_t timeout_ms, DWORD room) {
  const EventRequest request{target, timeout_ms};
  return Control(device, IOCTL_GET_HCI_EVENT, &request, sizeof request, room);
}

// Every malformed request fails with ERROR_INVALID_PARAMETER, before any port is touched.
void MalformedRequests(HANDLE device) {
  struct Case {
    const char* name;
    DWORD code;
    std::vector<uint8_t> in;
    DWORD out_size;
  };
  // The record is packed, so its 18 bytes hold no padding and can be compared with the contract
  // byte for byte.
  auto descriptor_bytes = [](TargetDescriptor d) {
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    return std::vector<uint8_t>(p, p + sizeof d);
  };
  // Fills all 10 bytes of the name with "COM7777777", leaving no place for the terminating zero.
  TargetDescriptor unterminated = Descriptor("COM7");
  std::memset(unterminated.port_name, '7', sizeof unterminated.port_name);
  std::memcpy(unterminated.port_name, "COM", 3);
  TargetDescriptor nine_bits = Descriptor("COM7");
  nine_bits.byte_size = 9;
  TargetDescriptor no_rate = Descriptor("COM7");
  no_rate.baud_rate = 0;
  TargetDescriptor stop_bits = Descriptor("COM7");
  stop_bits.stop_bits = 3;
  std::vector<uint8_t> descriptor = descriptor_bytes(Descriptor("COM7"));
  std::vector<uint8_t> short_descriptor(descriptor.begin(), descriptor.end() - 1);
  // The packet's own count says 0 parameters, yet one byte follows. The request header announces
  // all 4 bytes correctly, so only a look inside the HCI packet finds the mismatch.
  const uint8_t long_reset[] = {0x03, 0x0C, 0x00, 0x00};
  // The opposite case: one parameter is announced and none follows.
  const uint8_t short_reset[] = {0x03, 0x0C, 0x01};
  // Only a source of zero bytes for the oversized send, which reads 293 of these 301.
  std::vector<uint8_t> room(COMMAND_REQUEST_ROOM + 1);
  // One byte over the limit: 293 bytes behind the 8-byte header make an input of 301, where the
  // contract has room for 300.
  const uint32_t too_long = MAX_COMMAND_PACKET + 1;
  // The record itself is well-formed, so the read cases that use it fail on their output size
  // alone. Naming no existing target also shows that the size is judged before the target is
  // looked up.
  const EventRequest event{kNoSuchTarget, 0};
  const auto* event_bytes = reinterpret_cast<const uint8_t*>(&event);
  const std::vector<uint8_t> event_in(event_bytes, event_bytes + sizeof event);

  // Requests that carry identifier 1 run before this program has attached anything.
  // ERROR_INVALID_PARAMETER rather than ERROR_INVALID_HANDLE therefore shows that the form is
  // checked ahead of the target.
  const Case cases[] = {
      {"attach: 17 bytes in", IOCTL_ADD_TARGET, short_descriptor, TARGET_ID_SIZE},
      {"attach: 19 bytes in", IOCTL_ADD_TARGET, [&] { auto b = descriptor; b.push_back(0); return b; }(),
       TARGET_ID_SIZE},
      {"attach: 2 bytes out", IOCTL_ADD_TARGET, descriptor, 2},
      {"attach: 0 bytes out", IOCTL_ADD_TARGET, descriptor, 0},
      {"attach: port name without terminator", IOCTL_ADD_TARGET, descriptor_bytes(unterminated), TARGET_ID_SIZE},
      {"attach: not a COM name", IOCTL_ADD_TARGET, descriptor_bytes(Descriptor("LPT1")), TARGET_ID_SIZE},
      {"attach: COM without a number", IOCTL_ADD_TARGET, descriptor_bytes(Descriptor("COM")), TARGET_ID_SIZE},
      {"attach: COM and a path", IOCTL_ADD_TARGET, descriptor_bytes(Descriptor("COM7\\x")), TARGET_ID_SIZE},
      {"attach: 9 data bits", IOCTL_ADD_TARGET, descriptor_bytes(nine_bits), TARGET_ID_SIZE},
      {"attach: rate 0", IOCTL_ADD_TARGET, descriptor_bytes(no_rate), TARGET_ID_SIZE},
      {"attach: stop bits code 3", IOCTL_ADD_TARGET, descriptor_bytes(stop_bits), TARGET_ID_SIZE},
      {"detach: 3 bytes in", IOCTL_REMOVE_TARGET, {1, 0, 0}, 0},
      {"detach: an output", IOCTL_REMOVE_TARGET, {1, 0, 0, 0}, 4},
      {"send: 7 bytes in", IOCTL_SEND_HCI_COMMAND, {1, 0, 0, 0, 3, 0, 0}, 0},
      {"send: length beyond the input", IOCTL_SEND_HCI_COMMAND, CommandBytes(1, 4, kReset, sizeof kReset), 0},
      {"send: length short of the input", IOCTL_SEND_HCI_COMMAND, CommandBytes(1, 2, kReset, sizeof kReset), 0},
      {"send: more than the room", IOCTL_SEND_HCI_COMMAND, CommandBytes(1, too_long, room.data(), too_long), 0},
      {"send: parameters beyond the announced length", IOCTL_SEND_HCI_COMMAND,
       CommandBytes(1, sizeof long_reset, long_reset, sizeof long_reset), 0},
      {"send: parameters short of the announced length", IOCTL_SEND_HCI_COMMAND,
       CommandBytes(1, sizeof short_reset, short_reset, sizeof short_reset), 0},
      {"send: an output", IOCTL_SEND_HCI_COMMAND, CommandBytes(1, sizeof kReset, kReset, sizeof kReset), 4},
      {"read: 7 bytes in", IOCTL_GET_HCI_EVENT, {1, 0, 0, 0, 0, 0, 0}, 6},
      {"read: no room", IOCTL_GET_HCI_EVENT, event_in, 0},
      {"read: more room than the contract's", IOCTL_GET_HCI_EVENT, event_in, EVENT_ROOM + 1},
      {"begin: an input", IOCTL_BRINGUP_BEGIN, {0}, 0},
      {"end: an output", IOCTL_BRINGUP_END, {}, 1},
  };
  for (const Case& c : cases) {
    const Outcome o = Control(device, c.code, c.in.data(), static_cast<DWORD>(c.in.size()), c.out_size);
    Check(std::string("malformed, ") + c.name + ": invalid parameter",
          o.error == ERROR_INVALID_PARAMETER && o.returned == 0, Describe(o));
  }
}

// Well-formed requests that need no attached target. The detach, send and read have correct sizes,
// so the unknown identifier is the only reason left to refuse them.
void RequestsWithoutTarget(HANDLE device) {
  // 0x702 lies in a gap of the contract's function numbers. The macro still builds a regular code
  // from it, 0x221C08, so the refusal concerns the function and not the code's other fields.
  Outcome o = Control(device, QUENTRAL_IOCTL(0x702u), nullptr, 0, 0);
  Check("an unused function number is refused", o.error == ERROR_INVALID_FUNCTION, Describe(o));
  // The end that goes with this begin is sent on a later handle, in PortReleasedWithTheHandle.
  o = Control(device, IOCTL_BRINGUP_BEGIN, nullptr, 0, 0);
  Check("begin succeeds", o.error == kNoWin32Error && o.returned == 0, Describe(o));
  const uint32_t id = kNoSuchTarget;
  o = Control(device, IOCTL_REMOVE_TARGET, &id, sizeof id, 0);
  Check("detach of no target: invalid handle", o.error == ERROR_INVALID_HANDLE, Describe(o));
  o = Send(device, kNoSuchTarget, kReset, sizeof kReset);
  Check("send to no target: invalid handle", o.error == ERROR_INVALID_HANDLE, Describe(o));
  o = ReadEvent(device, kNoSuchTarget, 0, 6);
  Check("read of no target: invalid handle", o.error == ERROR_INVALID_HANDLE, Describe(o));
  // The name has the right form, so the attempt gets as far as the port. Which error comes back is
  // left open; the check relies on the machine having no COM250.
  o = Attach(device, Descriptor("COM250"));
  Check("attach of a port that does not exist fails", o.error != kNoWin32Error && o.returned == 0, Describe(o));
}

// One target on the controller: replies arrive whole, cut to the room
// offered, and a read without an event waits for its timeout.
void OneTarget(HANDLE device, const std::string& port) {
  const Outcome attached = Attach(device, Descriptor(port.c_str()));
  Check("attach succeeds with a 4-byte identifier", attached.error == kNoWin32Error && attached.returned == 4,
        Describe(attached));
  // The remaining steps all need a real identifier.
  if (attached.error != kNoWin32Error) return;
  const uint32_t id = IdOf(attached);
  Check("the identifier names a target", id != 0);

  Outcome o = Send(device, id, kReset, sizeof kReset);
  Check("send of a reset succeeds", o.error == kNoWin32Error && o.returned == 0, Describe(o));
  // 80 bytes is far more than the reply needs, so `returned` must be the event's own length, 6,
  // and not the room offered.
  o = ReadEvent(device, id, kReplyTimeoutMs, 80);
  Check("its reply is one whole event",
        o.error == kNoWin32Error && o.returned == sizeof kResetComplete &&
            std::memcmp(o.out.data(), kResetComplete, sizeof kResetComplete) == 0,
        Describe(o));

  // A second reset brings a second 6-byte reply, of which the next read takes only the first 3
  // bytes.
  Send(device, id, kReset, sizeof kReset);
  o = ReadEvent(device, id, kReplyTimeoutMs, 3);
  Check("an event cut to the room offered",
        o.error == kNoWin32Error && o.returned == 3 && std::memcmp(o.out.data(), kResetComplete, 3) == 0,
        Describe(o));
  // Were the other 3 bytes, opcode and status, kept for later, this read would return them instead
  // of 0. It also leaves the port without a waiting event, which the timeout checks below depend
  // on.
  o = ReadEvent(device, id, kShortTimeoutMs, 6);
  Check("the rest of a cut event is gone", o.error == kNoWin32Error && o.returned == 0, Describe(o));

  o = ReadEvent(device, id, 0, 6);
  Check("timeout 0 without an event: success, nothing", o.error == kNoWin32Error && o.returned == 0, Describe(o));
  const DWORD before = GetTickCount();
  o = ReadEvent(device, id, kShortTimeoutMs, 6);
  // Unsigned subtraction stays right even if the tick counter wraps to 0 between the two readings.
  const DWORD waited = GetTickCount() - before;
  // With 200 ms asked for, a wait from 180 ms up to just under 2000 ms passes: the lower bound
  // allows for the coarse tick, the upper one shows that the wait ends by the request's own
  // timeout.
  Check("a read without an event waits for its timeout, then ends with nothing",
        o.error == kNoWin32Error && o.returned == 0 && waited + kTimeoutSlackMs >= kShortTimeoutMs &&
            waited < kReplyTimeoutMs,
        Describe(o) + ", waited " + std::to_string(waited) + " ms");

  o = Control(device, IOCTL_REMOVE_TARGET, &id, sizeof id, 0);
  Check("detach succeeds", o.error == kNoWin32Error, Describe(o));
  // The same identifier worked before the detach, so the refusal comes from the detach alone.
  o = Send(device, id, kReset, sizeof kReset);
  Check("send to the detached target: invalid handle", o.error == ERROR_INVALID_HANDLE, Describe(o));

  // A new identifier keeps a caller that still holds the old one from reaching the new target by
  // mistake.
  const Outcome again = Attach(device, Descriptor(port.c_str()));
  Check("the port attaches again, with a fresh identifier",
        again.error == kNoWin32Error && again.returned == 4 && IdOf(again) != id, Describe(again));
  // Left attached: closing the handle must release the port.
}

// A handle that closes with a target attached gives its port back.
void PortReleasedWithTheHandle(const std::string& port) {
  HANDLE device = OpenDevice();
  const Outcome o = Attach(device, Descriptor(port.c_str()));
  Check("after the handle closed, a new handle attaches the port", o.error == kNoWin32Error && o.returned == 4,
        Describe(o));
  const uint32_t id = IdOf(o);
  // Its outcome is not checked here, since OneTarget already covers detaching; it only gives the
  // port back before the end request.
  Control(device, IOCTL_REMOVE_TARGET, &id, sizeof id, 0);
  const Outcome end = Control(device, IOCTL_BRINGUP_END, nullptr, 0, 0);
  Check("end succeeds", end.error == kNoWin32Error && end.returned == 0, Describe(end));
  CloseHandle(device);
}

}  // namespace

// Exit status 2 means wrong usage, 1 a failed check or a device that did not open, 0 that every
// check passed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: krt_driver_requests COM_NUMBER\n");
    return 2;
  }
  const std::string port = std::string("COM") + argv[1];
  BOOL wow64 = FALSE;
  // If the query itself fails, the run is reported as not under WoW64.
  if (!IsWow64Process(GetCurrentProcess(), &wow64)) wow64 = FALSE;
  std::printf("wow64 %d\n", wow64 ? 1 : 0);
  HANDLE device = OpenDevice();
  Check("the device opens as the program opens it", device != INVALID_HANDLE_VALUE,
        "error " + std::to_string(GetLastError()));
  if (device == INVALID_HANDLE_VALUE) return 1;
  // The order matters: malformed requests come first, while nothing is attached, and the handle is
  // closed with a target still on it before the port is tried again.
  MalformedRequests(device);
  RequestsWithoutTarget(device);
  OneTarget(device, port);
  CloseHandle(device);
  PortReleasedWithTheHandle(port);
  return failures == 0 ? 0 : 1;
}
