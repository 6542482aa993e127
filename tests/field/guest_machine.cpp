#include "tests/field/guest_machine.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/e2e/e2e_support.h"

namespace krt_field {
namespace {

constexpr char kRunMarker[] = "krt-run ";

}  // namespace

const char* GuestDevice(PortKind port) { return port == PortKind::kUart16550 ? "/dev/ttyS1" : "/dev/ttyUSB0"; }

std::optional<fs::path> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> FindQemu() { return FindOnPath("qemu-system-x86_64"); }

std::vector<std::string> QemuArguments(const fs::path& qemu, const Machine& machine) {
  // Software emulation: a KVM guest hangs early in boot on these machines.
  std::vector<std::string> args = {qemu.string(), "-accel", "tcg", "-nodefaults", "-no-reboot", "-display", "none",
                                   "-m", "256", "-smp", "1", "-kernel", machine.kernel_image.string(), "-initrd",
                                   machine.initramfs.string(), "-append", "console=ttyS0 panic=-1 quiet",
                                   "-chardev", "file,id=console,path=" + machine.console_log.string(), "-serial",
                                   "chardev:console", "-chardev", "serial,id=line,path=" + machine.line};
  if (machine.port == PortKind::kUart16550) {
    std::string device = "isa-serial,index=1,chardev=line";
    if (machine.baud_base != 0) device += ",baudbase=" + std::to_string(machine.baud_base);
    args.insert(args.end(), {"-device", device});
  } else {
    // A bare EHCI controller refuses the full-speed adapter; xHCI takes it.
    args.insert(args.end(), {"-device", "qemu-xhci,id=xhci", "-device", "usb-serial,bus=xhci.0,chardev=line"});
  }
  return args;
}

GuestRun Boot(const fs::path& qemu, const Machine& machine, std::chrono::steady_clock::duration limit) {
  const fs::path dir = machine.console_log.parent_path();
  const auto started = std::chrono::steady_clock::now();
  krt_e2e::Child child = krt_e2e::Spawn(QemuArguments(qemu, machine), dir / "qemu.out", dir / "qemu.err");
  GuestRun run;
  run.status = krt_e2e::WaitFor(child, limit);
  run.finished = run.status != -1;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.console = krt_e2e::ReadFile(machine.console_log);
  run.qemu_errors = krt_e2e::ReadFile(dir / "qemu.err") + krt_e2e::ReadFile(dir / "qemu.out");
  return run;
}

std::map<std::string, ProgramRun> ProgramRuns(const std::string& console) {
  std::map<std::string, ProgramRun> runs;
  std::istringstream lines(console);
  ProgramRun* open = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(kRunMarker)) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) {
        const std::string name = line.substr(sizeof(kRunMarker) - 1, colon - (sizeof(kRunMarker) - 1));
        const std::string what = line.substr(colon + 2);
        if (what.starts_with("begin")) {
          open = &runs[name];
          continue;
        }
        int status = -1;
        double seconds = 0;
        if (std::sscanf(what.c_str(), "exit %d after %lf s", &status, &seconds) == 2) {
          ProgramRun& run = runs[name];
          run.ended = true;
          run.status = status;
          run.seconds = seconds;
          open = nullptr;
          continue;
        }
      }
    }
    if (open != nullptr) open->text += line + "\n";
  }
  return runs;
}

std::optional<double> GuestSeconds(const std::string& console, const std::string& prefix) {
  const std::string needle = "krt-guest: " + prefix;
  const size_t at = console.find(needle);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(console.c_str() + at + needle.size(), nullptr);
}

}  // namespace krt_field
