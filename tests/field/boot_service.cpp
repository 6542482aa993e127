#include "tests/field/boot_service.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace krt_field {
namespace {

constexpr char kSystemd[] = "/lib/systemd/systemd";
constexpr char kSystemctl[] = "/bin/systemctl";
constexpr char kUnitDir[] = "/etc/systemd/system/";
constexpr char kBringUpUnit[] = "krt61xinit.service";
constexpr char kHandOffUnit[] = "krt61xinit-attach.service";
constexpr char kExecStart[] = "ExecStart=";
constexpr char kHiveVariable[] = "Environment=KRT61XINIT_REGISTRY=";
constexpr char kSerialGroup[] = "dialout";

// The units' output goes to the console, where the test reads it; the guest has no journal.
constexpr char kConsoleDropIn[] =
    "[Service]\nStandardOutput=tty\nStandardError=tty\nTTYPath=/dev/ttyS0\n";

// What the units' default dependencies name; the guest needs nothing behind them.
constexpr const char* kTargets[] = {"sysinit.target", "basic.target", "shutdown.target"};

std::string Value(const std::string& unit_text, const std::string& key) {
  std::istringstream lines(unit_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

bool ReadText(const fs::path& path, std::string* text) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return static_cast<bool>(in) && !text->empty();
}

std::string MarkerUnit(const std::string& run_name) {
  return "[Unit]\nDescription=krt-run begin\nBefore=" + std::string(kBringUpUnit) +
         "\n[Service]\nType=oneshot\nStandardOutput=tty\nTTYPath=/dev/ttyS0\n"
         "ExecStart=/bin/sh -c 'cut -d\" \" -f1 /proc/uptime > /tmp/krt-begin; echo \"krt-run " +
         run_name + ": begin at $(cat /tmp/krt-begin) s\"'\n";
}

// btmgmt reads commands from a standard input that is not a terminal; it gets the console.
std::string CheckUnit() {
  return "[Unit]\nDescription=krt check\nWants=" + std::string(kHandOffUnit) + "\nAfter=" + kHandOffUnit +
         "\n[Service]\nType=oneshot\nStandardInput=tty\nStandardOutput=tty\nStandardError=tty\n"
         "TTYPath=/dev/ttyS0\nExecStart=/bin/sh /case/service-check\n";
}

std::string CheckScript(const std::string& run_name) {
  return "units() { echo \"krt-service: bring-up $(systemctl is-active " + std::string(kBringUpUnit) +
         "), hand-off $(systemctl is-active " + kHandOffUnit +
         ")\"; }\n"
         "units\n"
         "root() { [ \"$1\" = 0 ] && echo yes || echo no; }\n"
         "set -- $(stat -c '%a %u' " + std::string(kServiceCapture) + ")\n"
         "echo \"krt-service: the capture is mode $1, owned by root: $(root \"$2\")\"\n"
         "tries=200\n"
         "while [ \"$tries\" -gt 0 ] && systemctl -q is-active " +
         kHandOffUnit +
         " && ! btmgmt info 2>&1 | grep -q '^hci0:'; do sleep 0.1; tries=$((tries - 1)); done\n"
         "status=1\n"
         "if systemctl -q is-active " +
         kHandOffUnit +
         "; then\n"
         "  pid=$(systemctl show -P MainPID " + kHandOffUnit + ")\n"
         "  echo \"krt-handoff: btattach runs as root: $(root \"$(awk '/^Uid:/ { print $3 }' /proc/$pid/status)\"), "
         "capabilities $(awk '/^CapEff:/ { print $2 }' /proc/$pid/status)\"\n"
         "  btmgmt power on 2>&1\n"
         "  btmgmt info 2>&1 | tee /tmp/btmgmt-info.log\n"
         "  grep -q 'current settings: powered' /tmp/btmgmt-info.log && status=0\n"
         "  systemctl --no-ask-password stop " +
         kHandOffUnit +
         "\n"
         "  echo \"krt-handoff: stopped with exit $(systemctl show -P ExecMainStatus " +
         kHandOffUnit +
         ")\"\n"
         "fi\n"
         "units\n"
         "[ -e /sys/class/bluetooth/hci0 ] && echo 'krt-handoff: hci0 is still there' || echo 'krt-handoff: no hci0'\n"
         "took=$(awk -v a=\"$(cat /tmp/krt-begin)\" -v b=\"$(cut -d' ' -f1 /proc/uptime)\" 'BEGIN { printf \"%.2f\", b - a }')\n"
         "echo \"krt-run " +
         run_name +
         ": exit $status after $took s\"\n"
         "systemctl poweroff -ff\n";
}

}  // namespace

std::string BootServiceScript(const std::string& device) {
  return "chgrp " + std::string(kSerialGroup) + " " + device + "\nchmod 0660 " + device + "\nexec /bin/systemd\n";
}

bool AddBootService(const fs::path& unit_dir, const std::string& run_name, const std::string& hive_text,
                    GuestContents* contents, std::string* error) {
  for (const char* program : {kSystemd, kSystemctl}) {
    if (::access(program, X_OK) != 0) {
      *error = std::string(program) + " is missing (tools/install-deps --tests installs systemd)";
      return false;
    }
    contents->binaries.push_back(program);
  }
  std::string hive_path;
  for (const char* unit : {kBringUpUnit, kHandOffUnit}) {
    std::string text;
    if (!ReadText(unit_dir / unit, &text)) {
      *error = "cannot read the unit " + (unit_dir / unit).string();
      return false;
    }
    // Each program is at /bin in the guest; the unit runs it from where it is installed.
    const fs::path exec_start = Value(text, kExecStart);
    if (exec_start.empty()) {
      *error = "no ExecStart in " + (unit_dir / unit).string();
      return false;
    }
    contents->files.push_back(
        {exec_start.string(), "#!/bin/sh\nexec /bin/" + exec_start.filename().string() + " \"$@\"\n", 0755});
    hive_path = Value(text, kHiveVariable);
    contents->files.push_back({kUnitDir + std::string(unit), text});
    contents->files.push_back({kUnitDir + std::string(unit) + ".d/console.conf", kConsoleDropIn});
  }
  if (hive_path.empty()) {
    *error = "the units name no hive (" + std::string(kHiveVariable) + ")";
    return false;
  }
  contents->files.push_back({hive_path, hive_text});
  for (const char* target : kTargets) {
    contents->files.push_back({kUnitDir + std::string(target), "[Unit]\nDescription=" + std::string(target) + "\n"});
  }
  contents->files.push_back({kUnitDir + std::string("krt-begin.service"), MarkerUnit(run_name)});
  contents->files.push_back({kUnitDir + std::string("krt-check.service"), CheckUnit()});
  contents->files.push_back({kUnitDir + std::string("default.target"),
                             "[Unit]\nDescription=krt field boot\nRequires=krt-begin.service krt-check.service\n"
                             "After=krt-check.service\n"});
  contents->files.push_back({"/case/service-check", CheckScript(run_name)});
  contents->files.push_back({"/etc/machine-id", ""});
  contents->files.push_back({"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"});
  // The units' services run as users of their own in the serial devices' group.
  contents->files.push_back({"/etc/group", "root:x:0:\n" + std::string(kSerialGroup) + ":x:20:\n"});
  // Where the bring-up's unit keeps its logs, and the private /tmp it gets.
  contents->files.push_back({"/var/log/.keep", ""});
  contents->files.push_back({"/var/tmp/.keep", ""});
  return true;
}

}  // namespace krt_field
