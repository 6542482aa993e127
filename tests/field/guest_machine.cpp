/*
 * Runs a guest under QEMU and makes sense of what it printed. QemuArguments turns a Machine into a
 * command line, and Boot starts it, waits for its exit or the time limit, and collects the console
 * log and QEMU's own output, both kept in the console log's directory. The Boot that takes host
 * actions also follows the log while the guest runs and passes its requests, with a QMP
 * connection, to the caller. ProgramRuns and GuestSeconds then pick results out of console text.
 */
#include "tests/field/guest_machine.h"

#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/field/qmp.h"

namespace krt_field {
namespace {

// The trailing blanks belong to the markers. Code that skips a marker uses sizeof minus 1, as
// sizeof counts the NUL.
constexpr char kRunMarker[] = "krt-run ";
constexpr char kHostRequest[] = "krt-host: ";
constexpr auto kQmpConnectLimit = std::chrono::seconds(10);
constexpr auto kConsolePoll = std::chrono::milliseconds(20);

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Text after the last newline is left out, so a half-written line is returned only once it is
// complete: "a\r\nb" gives just "a". The '\r' is what a serial console puts before the newline.
std::vector<std::string> WholeLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Reads the logs from disk, so it is called once the wait for QEMU is over. A status of -1 marks a
// run that did not finish.
GuestRun Finish(int status, std::chrono::steady_clock::time_point started, const Machine& machine) {
  const fs::path dir = machine.console_log.parent_path();
  GuestRun run;
  run.status = status;
  run.finished = run.status != -1;
  run.seconds = SecondsSince(started);
  run.console = krt_e2e::ReadFile(machine.console_log);
  run.qemu_errors = krt_e2e::ReadFile(dir / "qemu.err") + krt_e2e::ReadFile(dir / "qemu.out");
  return run;
}

}  // namespace

// The 16550 is the second ISA port because the console holds the first, ttyS0.
const char* GuestDevice(PortKind port) { return port == PortKind::kUart16550 ? "/dev/ttyS1" : "/dev/ttyUSB0"; }

// The first match in PATH order wins, as in a shell. An unset PATH counts as empty and finds
// nothing.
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

std::optional<fs::path> FindQemu(std::string* why) {
  std::optional<fs::path> qemu = FindQemu();
  if (!qemu) {
    *why = "qemu-system-x86_64 is not on PATH (tools/install-deps --tests installs qemu-system-x86): the field "
           "tests cannot run";
  }
  return qemu;
}

// Programs are appended as they are found, so after a failure *binaries still holds those before
// the missing one.
bool AddHostPrograms(const std::vector<std::string>& names, std::vector<fs::path>* binaries, std::string* why) {
  for (const std::string& name : names) {
    const std::optional<fs::path> program = FindOnPath(name);
    if (!program) {
      *why = name + " is not on PATH (tools/install-deps --tests installs it)";
      return false;
    }
    binaries->push_back(*program);
  }
  return true;
}

// With panic=-1 a kernel panic reboots at once, and -no-reboot turns that reboot into QEMU's exit,
// so a crashed guest ends the run instead of using up the limit.
std::vector<std::string> QemuArguments(const fs::path& qemu, const Machine& machine) {
  // Software emulation: a KVM guest hangs early in boot on these machines.
  std::vector<std::string> args = {qemu.string(), "-accel", "tcg", "-nodefaults", "-no-reboot", "-display", "none",
                                   "-m", "256", "-smp", "1", "-kernel", machine.kernel_image.string(), "-initrd",
                                   machine.initramfs.string(), "-append", "console=ttyS0 panic=-1 quiet",
                                   "-chardev", "file,id=console,path=" + machine.console_log.string(), "-serial",
                                   "chardev:console"};
  const bool usb_port = !machine.line.empty() && machine.port == PortKind::kUsbSerial;
  // A bare EHCI controller refuses the full-speed adapter; xHCI takes it.
  if (usb_port || machine.usb_controller || !machine.usb_adapters.empty()) {
    // The id gives the bus its name, xhci.0, which the usb-serial devices below refer to. The
    // controller therefore has to come before them on the command line.
    args.insert(args.end(), {"-device", "qemu-xhci,id=xhci"});
  }
  if (!machine.line.empty()) {
    args.insert(args.end(), {"-chardev", "serial,id=line,path=" + machine.line});
    if (usb_port) {
      args.insert(args.end(), {"-device", "usb-serial,bus=xhci.0,chardev=line"});
    } else {
      // Index 1 is the second serial port, index 0 being the console. A baud_base of 0 leaves
      // QEMU's default in place.
      std::string device = "isa-serial,index=1,chardev=line";
      if (machine.baud_base != 0) device += ",baudbase=" + std::to_string(machine.baud_base);
      args.insert(args.end(), {"-device", device});
    }
  }
  // Ids must differ between adapters. An adapter with id "a" gets the character device "a-line"
  // and the USB device "a", the name by which QMP commands can address it.
  for (const UsbAdapter& adapter : machine.usb_adapters) {
    args.insert(args.end(), {"-chardev", "serial,id=" + adapter.id + "-line,path=" + adapter.line, "-device",
                             "usb-serial,bus=xhci.0,id=" + adapter.id + ",chardev=" + adapter.id +
                                 "-line,serial=" + adapter.serial});
  }
  if (machine.suspend_to_ram) args.insert(args.end(), {"-global", "PIIX4_PM.disable_s3=0"});
  if (!machine.qmp_socket.empty()) {
    // QEMU listens on the socket but does not wait for a client, so the guest may already be
    // booting when Boot connects.
    args.insert(args.end(), {"-qmp", "unix:" + machine.qmp_socket.string() + ",server=on,wait=off"});
  }
  return args;
}

GuestRun Boot(const fs::path& qemu, const Machine& machine, std::chrono::steady_clock::duration limit) {
  const fs::path dir = machine.console_log.parent_path();
  const auto started = std::chrono::steady_clock::now();
  krt_e2e::Child child = krt_e2e::Spawn(QemuArguments(qemu, machine), dir / "qemu.out", dir / "qemu.err");
  return Finish(krt_e2e::WaitFor(child, limit), started, machine);
}

// Needs machine.qmp_socket to be set, since without it QEMU opens no QMP socket to connect to.
// Actions run on this thread between polls, so while one runs no further lines are read and the
// limit is not checked.
GuestRun Boot(const fs::path& qemu, const Machine& machine, std::chrono::steady_clock::duration limit,
              const HostActions& actions) {
  const fs::path dir = machine.console_log.parent_path();
  const auto started = std::chrono::steady_clock::now();
  krt_e2e::Child child = krt_e2e::Spawn(QemuArguments(qemu, machine), dir / "qemu.out", dir / "qemu.err");
  Qmp qmp;
  std::string error;
  std::vector<std::pair<double, std::string>> seen;
  if (!qmp.Connect(machine.qmp_socket, kQmpConnectLimit, &error)) {
    // Recorded like a console line, so the reason reaches the caller in `seen`.
    seen.push_back({SecondsSince(started), "krt-host-error: " + error});
    kill(child.pid, SIGKILL);
  }
  size_t lines_seen = 0;
  int status = 0;
  while (child.pid > 0 && waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - started > limit) {
      kill(child.pid, SIGKILL);
      // Waits again, now blocking, to reap the killed process. The -1 set next replaces the raw
      // wait status and must not be decoded after the loop.
      waitpid(child.pid, &status, 0);
      status = -1;
      break;
    }
    // Whole lines only: the last one may still be being written.
    const std::string console = krt_e2e::ReadFile(machine.console_log);
    const std::vector<std::string> lines = WholeLines(console);
    // lines_seen carries over from poll to poll, so each line is handled once although the whole
    // log is read again. The time recorded is when the host read the line, not when the guest
    // wrote it.
    for (; lines_seen < lines.size(); ++lines_seen) {
      const std::string& line = lines[lines_seen];
      seen.push_back({SecondsSince(started), line});
      const size_t at = line.find(kHostRequest);
      // The marker may stand anywhere in the line, for example after a kernel timestamp.
      // "krt-host: unplug a" passes "unplug a" on.
      if (at != std::string::npos) actions(line.substr(at + sizeof(kHostRequest) - 1), qmp);
    }
    std::this_thread::sleep_for(kConsolePoll);
  }
  // Turns the raw wait status into an exit code. Death by a signal also becomes -1, that is, not
  // finished.
  if (status != -1) status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  GuestRun run = Finish(status, started, machine);
  run.seen = std::move(seen);
  return run;
}

std::optional<double> GuestRun::SeenAt(const std::string& text, double from) const {
  for (const auto& [at, line] : seen) {
    if (at >= from && line.find(text) != std::string::npos) return at;
  }
  return std::nullopt;
}

// Splits the console by its marker lines: "krt-run NAME: begin" opens a program's section and
// "krt-run NAME: exit 0 after 1.5 s" closes it. Lines outside a section are dropped, and a program
// whose exit line never came keeps the text gathered so far.
std::map<std::string, ProgramRun> ProgramRuns(const std::string& console) {
  std::map<std::string, ProgramRun> runs;
  std::istringstream lines(console);
  ProgramRun* open = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(kRunMarker)) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) {
        // For "krt-run probe: exit 0 after 1.5 s" the colon is at 13 and the marker is 8 long, so
        // the name is the 5 characters "probe".
        const std::string name = line.substr(sizeof(kRunMarker) - 1, colon - (sizeof(kRunMarker) - 1));
        const std::string what = line.substr(colon + 2);
        if (what.starts_with("begin")) {
          // The pointer stays valid while other programs are added, because std::map does not move
          // its elements.
          open = &runs[name];
          continue;
        }
        int status = -1;
        double seconds = 0;
        // Both numbers must parse. Otherwise the line counts as ordinary output and falls through
        // to the open section.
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

// Does nothing unless KRT_FIELD_TIMINGS names a file. Appending lets several tests and runs share
// it, one tab-separated line each.
void RecordTiming(const std::string& case_name, const std::string& what, double seconds) {
  const char* path = std::getenv("KRT_FIELD_TIMINGS");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app) << case_name << '\t' << what << '\t' << seconds << '\n';
}

std::optional<double> GuestSeconds(const std::string& console, const std::string& prefix) {
  const std::string needle = "krt-guest: " + prefix;
  const size_t at = console.find(needle);
  if (at == std::string::npos) return std::nullopt;
  // strtod skips leading blanks and stops at the first character that is not part of the number,
  // so "krt-guest: up 3.25 s" with the prefix "up" gives 3.25. If no number follows, the result is
  // 0, not an empty optional.
  return std::strtod(console.c_str() + at + needle.size(), nullptr);
}

}  // namespace krt_field
