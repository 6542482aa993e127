// One bounded boot of the field guest under QEMU (software emulation), its
// console in a file, its second port wired to a host pseudo-terminal.
#ifndef KRT_TESTS_FIELD_GUEST_MACHINE_H
#define KRT_TESTS_FIELD_GUEST_MACHINE_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace krt_field {

namespace fs = std::filesystem;

// How the guest reaches the controller.
enum class PortKind {
  kUart16550,  // QEMU's isa-serial as the guest's ttyS1, the kernel's 8250 driver
  kUsbSerial,  // QEMU's usb-serial (an FTDI adapter) on an xHCI controller, the kernel's ftdi_sio: ttyUSB0
};

// The guest's device file for the port.
const char* GuestDevice(PortKind port);

// A USB serial adapter on the xHCI controller, wired to a host pseudo-terminal.
struct UsbAdapter {
  std::string id;      // QEMU's name of the device; its line's chardev is "<id>-line"
  std::string line;    // the host pseudo-terminal
  std::string serial;  // its USB serial number, which the guest's /dev/serial/by-id/ link carries
};

struct Machine {
  fs::path kernel_image;
  fs::path initramfs;
  fs::path console_log;  // what the guest writes to its console
  PortKind port = PortKind::kUart16550;
  uint32_t baud_base = 0;  // the isa-serial's clock (QEMU's baudbase); 0 = QEMU's default, 115200
  std::string line;        // the host pseudo-terminal that the port is wired to; "" for none
  // More adapters plugged in at boot, each with its own serial number.
  std::vector<UsbAdapter> usb_adapters;
  // An xHCI controller even without an adapter, for adapters plugged in later.
  bool usb_controller = false;
  // Suspend to RAM (S3) offered to the guest; QMP wakes it.
  bool suspend_to_ram = false;
  // QEMU's machine protocol on this Unix socket; none when empty.
  fs::path qmp_socket;
};

// The host's side of a boot that the guest's script asks for things: each
// console line "krt-host: REQUEST" is passed to it once, in order, while the
// guest runs, with the machine protocol connected.
class Qmp;
using HostActions = std::function<void(const std::string& request, Qmp& qmp)>;

// The path of a program on PATH, or nothing.
std::optional<fs::path> FindOnPath(const std::string& name);
// The path of qemu-system-x86_64 on PATH, or nothing.
std::optional<fs::path> FindQemu();
// The same, or nothing with *why saying what installs it.
std::optional<fs::path> FindQemu(std::string* why);

// Puts the host programs `names` (found on PATH) into the guest's binaries;
// false with *why naming the first that is missing.
bool AddHostPrograms(const std::vector<std::string>& names, std::vector<fs::path>* binaries, std::string* why);

// QEMU's arguments for `machine`, the program first.
std::vector<std::string> QemuArguments(const fs::path& qemu, const Machine& machine);

struct GuestRun {
  bool finished = false;  // powered off by itself within the bound
  int status = -1;        // QEMU's exit status
  double seconds = 0;     // from start to exit, on the host
  std::string console;
  std::string qemu_errors;
  // With host actions: when each console line was first seen, in seconds on
  // the host since QEMU started.
  std::vector<std::pair<double, std::string>> seen;
  // The host's time when `text` was first seen in a line at or after `from` s, or nothing.
  std::optional<double> SeenAt(const std::string& text, double from = 0) const;
};

// Boots `machine` and waits for it to power off, `limit` at most (then it is killed).
GuestRun Boot(const fs::path& qemu, const Machine& machine, std::chrono::steady_clock::duration limit);
// The same, with `machine.qmp_socket` set, answering the guest's requests with `actions`.
GuestRun Boot(const fs::path& qemu, const Machine& machine, std::chrono::steady_clock::duration limit,
              const HostActions& actions);

// One run of the program as the console shows it between the "krt-run NAME:" lines.
struct ProgramRun {
  bool ended = false;
  int status = -1;
  double seconds = 0;  // on the guest's clock
  std::string text;    // the lines between the markers
  bool Says(const std::string& text_part) const { return text.find(text_part) != std::string::npos; }
};

// The runs in a console, by name.
std::map<std::string, ProgramRun> ProgramRuns(const std::string& console);

// Appends "CASE<TAB>WHAT<TAB>SECONDS" to the file that KRT_FIELD_TIMINGS names,
// when it is set: the benchmark's figures, which no test judges.
void RecordTiming(const std::string& case_name, const std::string& what, double seconds);

// A number that follows `prefix` on a "krt-guest:" line, e.g. the init's start.
std::optional<double> GuestSeconds(const std::string& console, const std::string& prefix);

}  // namespace krt_field

#endif
