// One bounded boot of the field guest under QEMU (software emulation), its
// console in a file, its second port wired to a host pseudo-terminal.
#ifndef KRT_TESTS_FIELD_GUEST_MACHINE_H
#define KRT_TESTS_FIELD_GUEST_MACHINE_H

#include <chrono>
#include <cstdint>
#include <filesystem>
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

struct Machine {
  fs::path kernel_image;
  fs::path initramfs;
  fs::path console_log;  // what the guest writes to its console
  PortKind port = PortKind::kUart16550;
  uint32_t baud_base = 0;  // the isa-serial's clock (QEMU's baudbase); 0 = QEMU's default, 115200
  std::string line;        // the host pseudo-terminal that the port is wired to
};

// The path of a program on PATH, or nothing.
std::optional<fs::path> FindOnPath(const std::string& name);
// The path of qemu-system-x86_64 on PATH, or nothing.
std::optional<fs::path> FindQemu();

// QEMU's arguments for `machine`, the program first.
std::vector<std::string> QemuArguments(const fs::path& qemu, const Machine& machine);

struct GuestRun {
  bool finished = false;  // powered off by itself within the bound
  int status = -1;        // QEMU's exit status
  double seconds = 0;     // from start to exit, on the host
  std::string console;
  std::string qemu_errors;
};

// Boots `machine` and waits for it to power off, `limit` at most (then it is killed).
GuestRun Boot(const fs::path& qemu, const Machine& machine, std::chrono::steady_clock::duration limit);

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

// A number that follows `prefix` on a "krt-guest:" line, e.g. the init's start.
std::optional<double> GuestSeconds(const std::string& console, const std::string& prefix);

}  // namespace krt_field

#endif
