/*
 * Fills a guest's file system so that the host's own systemd and udev boot in it and start the
 * installed units as a real machine would. Host programs and units are copied first, then the
 * units and rule under test, then small stand-alone targets that tie the boot together.
 * default.target pulls in a marker unit, which stores the start time, and a check unit, which runs
 * the caller's script, prints the result on the console and powers the guest off. All steps append
 * to one GuestContents, and the first failure ends the work with a message in *error.
 */
#include "tests/field/boot_service.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace krt_field {
namespace {

constexpr char kSystemd[] = "/lib/systemd/systemd";
constexpr char kSystemctl[] = "/bin/systemctl";
constexpr char kUdevadm[] = "/bin/udevadm";
constexpr char kSleep[] = "/lib/systemd/systemd-sleep";
constexpr char kModulesLoad[] = "/lib/systemd/systemd-modules-load";
// Host units and rules are read from these directories and written to the same paths in the guest.
constexpr char kHostUnitDir[] = "/lib/systemd/system/";
constexpr char kHostRuleDir[] = "/lib/udev/rules.d/";
// Units written here take precedence over units of the same name in /lib/systemd/system.
constexpr char kUnitDir[] = "/etc/systemd/system/";
constexpr char kBringUpTemplate[] = "krt61xinit@.service";
constexpr char kHandOffTemplate[] = "krt61xinit-attach@.service";
constexpr char kResumeUnit[] = "krt61xinit-resume.service";
constexpr char kRule[] = "90-krt61xinit.rules";
constexpr char kExecStart[] = "ExecStart=";
// Ends with the opening quote, so the text that follows it is the helper's path and Value stops at
// the next space or quote.
constexpr char kRuleHelper[] = "IMPORT{program}=\"";
constexpr char kHiveVariable[] = "Environment=KRT61XINIT_REGISTRY=";
// systemd replaces this with the instance's name. AddInstalledFiles does the same by hand to learn
// where each instance looks for its hive.
constexpr char kInstanceSpecifier[] = "%I";
// The package's modules-load.d entry: where the build leaves it, where it is installed.
constexpr char kModulesLoadEntry[] = "modules-load.d/krt61xinit.conf";
// Joined with the entry's relative path this gives /usr/lib/modules-load.d/krt61xinit.conf, while
// the build's copy is read from under unit_dir.
constexpr char kModulesLoadDir[] = "/usr/lib/";

// udev and the sleep of the host's systemd, as its package ships them.
constexpr const char* kHostUnits[] = {"systemd-udevd.service", "systemd-udevd-control.socket",
                                      "systemd-udevd-kernel.socket", "systemd-udev-trigger.service",
                                      "sleep.target", "suspend.target", "systemd-suspend.service",
                                      "systemd-modules-load.service"};
// The system bus and the Bluetooth service, as their packages ship them.
constexpr const char* kBluetoothUnits[] = {"dbus.service", "dbus.socket", "bluetooth.service"};
// The bus's policies: the service manager's own name (without it the bus drops
// the manager, which then never sees bluetoothd's name) and bluetoothd's.
constexpr const char* kBluetoothFiles[] = {"/usr/share/dbus-1/system.conf",
                                           "/usr/share/dbus-1/system.d/org.freedesktop.systemd1.conf",
                                           "/etc/dbus-1/system.d/bluetooth.conf"};
constexpr const char* kBluetoothPrograms[] = {"/usr/bin/dbus-daemon", "/usr/libexec/bluetooth/bluetoothd"};
// The rules that name serial devices and hand them to systemd.
constexpr const char* kHostRules[] = {"50-udev-default.rules", "60-serial.rules", "99-systemd.rules"};
// Each way of sleeping has its own target, so the resume unit is linked to all four and runs
// whichever one is used.
constexpr const char* kSleepTargets[] = {"suspend.target", "hibernate.target", "hybrid-sleep.target",
                                         "suspend-then-hibernate.target"};

// The units' output goes to the console, where the test reads it (the guest
// has no journal); their device policy lets them have it.
constexpr char kConsoleDropIn[] =
    "[Service]\nStandardOutput=tty\nStandardError=tty\nTTYPath=/dev/ttyS0\nDeviceAllow=/dev/ttyS0 rw\n";

// The check script's helpers.
constexpr char kCheckHelpers[] = R"sh(krt_since() { awk -v a="$1" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.2f", b - a }'; }
krt_units() {
  echo "krt-service: $1: bring-up $(systemctl is-active krt61xinit@$1.service), hand-off $(systemctl is-active krt61xinit-attach@$1.service)"
}
krt_wait_unit() {
  from=$(cut -d' ' -f1 /proc/uptime)
  tries=$(($3 * 20))
  while [ "$tries" -gt 0 ] && [ "$(systemctl is-active "$1")" != "$2" ]; do sleep 0.05; tries=$((tries - 1)); done
  echo "krt-service: $1 is $(systemctl is-active "$1") after $(krt_since "$from") s"
}
krt_wait_powered() {
  from=$(cut -d' ' -f1 /proc/uptime)
  tries=$(($2 * 10))
  while [ "$tries" -gt 0 ] && ! btmgmt info 2>&1 | grep -q "^$1:"; do sleep 0.1; tries=$((tries - 1)); done
  btmgmt --index "${1#hci}" power on > /dev/null 2>&1
  btmgmt --index "${1#hci}" info 2>&1 | tee /tmp/btmgmt-info.log | sed "s/^/krt-$1: /"
  if grep -q 'current settings: powered' /tmp/btmgmt-info.log; then
    echo "krt-service: $1 powered after $(krt_since "$from") s"
    return 0
  fi
  echo "krt-service: $1 not powered after $(krt_since "$from") s"
  return 1
}
krt_wait_instance() {
  tries=$(($2 * 10))
  while [ "$tries" -gt 0 ] && ! systemctl -q is-active "krt61xinit-attach@$1.service" &&
    [ "$(systemctl is-active "krt61xinit@$1.service")" != failed ]; do sleep 0.1; tries=$((tries - 1)); done
  krt_units "$1"
}
krt_status() {
  SYSTEMD_COLORS=0 systemctl status --no-pager -l -n 0 "krt61xinit@$1.service" "krt61xinit-attach@$1.service" 2>&1 | sed 's/^/krt-status: /'
}
krt_wait_gone_hci() {
  from=$(cut -d' ' -f1 /proc/uptime)
  tries=$(($2 * 20))
  while [ "$tries" -gt 0 ] && [ -e "/sys/class/bluetooth/$1" ]; do sleep 0.05; tries=$((tries - 1)); done
  [ -e "/sys/class/bluetooth/$1" ] && echo "krt-service: $1 is still there" || echo "krt-service: $1 gone after $(krt_since "$from") s"
}
krt_answers() {
  krt_wait_powered "$1" "$2" > /dev/null
  btmgmt --index "${1#hci}" power off > /dev/null 2>&1
  btmgmt --index "${1#hci}" power on 2>&1 | sed "s/^/krt-$1: /"
  btmgmt --index "${1#hci}" info 2>&1 | tee /tmp/btmgmt-info.log | sed "s/^/krt-$1: /"
  if grep -q 'current settings: powered' /tmp/btmgmt-info.log; then echo "krt-service: $1 answers"; return 0; fi
  echo "krt-service: $1 does not answer"
  return 1
}
krt_suspend() {
  echo "krt-host: suspend"
  systemctl suspend 2>&1 | sed 's/^/krt-service: systemctl suspend: /'
  echo "krt-service: resumed at $(cut -d' ' -f1 /proc/uptime) s"
}
krt_wait_stopped() {
  from=$(cut -d' ' -f1 /proc/uptime)
  tries=$(($2 * 20))
  while [ "$tries" -gt 0 ]; do
    case "$(systemctl is-active "krt61xinit@$1.service") $(systemctl is-active "krt61xinit-attach@$1.service")" in
      inactive\ inactive | failed\ inactive | inactive\ failed | failed\ failed) break ;;
    esac
    sleep 0.05
    tries=$((tries - 1))
  done
  krt_units "$1"
  [ "$tries" -gt 0 ] && echo "krt-service: $1: both units inactive after $(krt_since "$from") s"
}
krt_processes() {
  ps -o pid,args | grep -E 'KRT61x|btattach|krt61xinit-bringup' | grep -v grep > /tmp/krt-processes
  [ -s /tmp/krt-processes ] && sed 's/^/krt-service: process left: /' /tmp/krt-processes ||
    echo "krt-service: no process of krt61xinit or btattach"
}
krt_journal() { dmesg | grep -F "$1" | sed 's/^/krt-journal: /'; }
)sh";

// Returns what follows the key on the first line that holds it, up to a space or a quote. With the
// key ExecStart=, the line "ExecStart=/opt/x/run %I" gives /opt/x/run. Lines that start with # are
// skipped, so a commented-out setting is not picked up. An empty result means the key was not
// found or had no value, and callers treat both as an error.
std::string Value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(key);
    if (at == std::string::npos || line.starts_with("#")) continue;
    std::string value = line.substr(at + key.size());
    // Without a space or quote the search gives npos, and substr then keeps the rest of the line.
    return value.substr(0, value.find_first_of(" \""));
  }
  return "";
}

// Reads a whole file into *text. An empty file counts as a failure just like one that cannot be
// opened, so a unit or rule that the build left blank stops the setup here and not later in the
// guest.
bool ReadText(const fs::path& path, std::string* text, std::string* error) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  if (in && !text->empty()) return true;
  *error = "cannot read " + path.string();
  return false;
}

// Makes a small script that stands at the path a unit or rule names and runs the program of that
// name from /bin. The exec replaces the shell, so systemd follows the program itself, and "$@"
// passes the arguments on unchanged.
std::string Wrapper(const std::string& program) { return "#!/bin/sh\nexec /bin/" + program + " \"$@\"\n"; }

// Stores the uptime at which the run begins in /tmp/krt-begin, from which the check script works
// out how long it took. Without default dependencies it need not wait for the basic targets, so
// their start-up falls into the measured time. Being a oneshot, it has finished before a unit
// ordered after it starts.
std::string MarkerUnit(const std::string& run_name) {
  return "[Unit]\nDescription=krt-run begin\nDefaultDependencies=no\n"
         "[Service]\nType=oneshot\nStandardOutput=tty\nTTYPath=/dev/ttyS0\n"
         "ExecStart=/bin/sh -c 'cut -d\" \" -f1 /proc/uptime > /tmp/krt-begin; echo \"krt-run " +
         run_name + ": begin at $(cat /tmp/krt-begin) s\"'\n";
}

// btmgmt reads commands from a standard input that is not a terminal; it gets the console.
std::string CheckUnit() {
  // After= only orders the units; default.target is what pulls this one in. The order ensures that
  // /tmp/krt-begin exists when the script reads it and that udev has been told to replay its
  // devices.
  return "[Unit]\nDescription=krt check\nAfter=krt-begin.service systemd-udev-trigger.service\n"
         "[Service]\nType=oneshot\nStandardInput=tty\nStandardOutput=tty\nStandardError=tty\n"
         "TTYPath=/dev/ttyS0\nExecStart=/bin/sh /case/service-check\n";
}

// Puts the helpers first, then the caller's check, in one shell, so the check can call them and
// set status. Status starts at 1, so a check that never sets it is reported as failed. The check
// must not call exit, or the result line and the power-off after it would be skipped. The doubled
// -f powers the guest off at once without stopping units.
std::string CheckScript(const ServiceBoot& boot) {
  return std::string(kCheckHelpers) + "status=1\n" + boot.check +
         "\necho \"krt-run " + boot.run_name + ": exit $status after $(krt_since \"$(cat /tmp/krt-begin)\") s\"\n"
         "systemctl poweroff -ff\n";
}

void AddUnit(const std::string& name, const std::string& text, GuestContents* contents) {
  contents->files.push_back({kUnitDir + name, text});
}

// Our units and rule, with a program at every path they run one from.
bool AddInstalledFiles(const ServiceBoot& boot, GuestContents* contents, std::string* error) {
  // Taken from the hand-off unit during the loop and used at the end to place one hive per
  // instance.
  std::string hive_path;
  for (const char* unit : {kBringUpTemplate, kHandOffTemplate, kResumeUnit}) {
    std::string text;
    if (!ReadText(boot.unit_dir / unit, &text, error)) return false;
    AddUnit(unit, text, contents);
    // systemd merges this drop-in into the unit, so the unit's own text is tested exactly as it
    // was built.
    contents->files.push_back({kUnitDir + std::string(unit) + ".d/console.conf", kConsoleDropIn});
    const fs::path exec_start = Value(text, kExecStart);
    if (exec_start.empty()) {
      *error = "no ExecStart in " + (boot.unit_dir / unit).string();
      return false;
    }
    if (unit == std::string(kHandOffTemplate)) {
      hive_path = Value(text, kHiveVariable);
      // The bring-up's script runs KRT61xInit from beside KRT61xAttach.
      contents->files.push_back({(exec_start.parent_path() / "KRT61xInit").string(), Wrapper("KRT61xInit"), 0755});
    }
    // The scripts the units run are configured beside them; programs are at /bin in the guest.
    if (fs::is_regular_file(boot.unit_dir / exec_start.filename())) {
      std::string script;
      if (!ReadText(boot.unit_dir / exec_start.filename(), &script, error)) return false;
      // Executable, unlike the unit files, because systemd starts the script directly from this
      // path.
      contents->files.push_back({exec_start.string(), script, 0755});
    } else if (exec_start.is_absolute() && exec_start.parent_path() != "/bin") {
      // A program installed outside /bin gets a wrapper at its installed path. One that already
      // names /bin gets none, since a wrapper there would take the program's own place and run
      // itself.
      contents->files.push_back({exec_start.string(), Wrapper(exec_start.filename().string()), 0755});
    }
  }
  for (const char* target : kSleepTargets) {
    // The link's path comes first and its target second. This is the link that enabling a unit
    // wanted by the target creates.
    contents->symlinks.push_back({kUnitDir + std::string(target) + ".wants/" + kResumeUnit, kUnitDir + std::string(kResumeUnit)});
  }
  // The modules that the entry names are the boot's to load, not /init's.
  std::string entry;
  if (!ReadText(boot.unit_dir / kModulesLoadEntry, &entry, error)) return false;
  contents->files.push_back({kModulesLoadDir + std::string(kModulesLoadEntry), entry});
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && !line.starts_with("#")) contents->boot_modules.push_back(line);
  }
  // A module left in both lists would already be loaded by /init, and a broken entry would then go
  // unnoticed.
  std::erase_if(contents->modules, [&](const std::string& module) {
    return std::find(contents->boot_modules.begin(), contents->boot_modules.end(), module) !=
           contents->boot_modules.end();
  });
  std::string rule;
  if (!ReadText(boot.unit_dir / kRule, &rule, error)) return false;
  contents->files.push_back({kHostRuleDir + std::string(kRule), rule});
  // The helper is handled like the units' programs: the binary goes to /bin, and a wrapper stands
  // at the path the rule calls.
  const std::string helper = Value(rule, kRuleHelper);
  if (helper.empty()) {
    *error = "no helper in " + (boot.unit_dir / kRule).string();
    return false;
  }
  contents->binaries.push_back(boot.udev_helper);
  contents->files.push_back({helper, Wrapper(boot.udev_helper.filename().string()), 0755});

  const size_t at = hive_path.find(kInstanceSpecifier);
  if (at == std::string::npos) {
    *error = "the hand-off unit names no hive of its instance (" + std::string(kHiveVariable) + ")";
    return false;
  }
  for (const auto& [name, hive] : boot.instances) {
    contents->files.push_back({std::string(hive_path).replace(at, sizeof(kInstanceSpecifier) - 1, name), hive});
  }
  return true;
}

// Brings in the service manager, udev and the sleep programs from the machine that runs the test,
// so the host must have them installed.
bool AddHostSystem(GuestContents* contents, std::string* error) {
  for (const char* program : {kSystemd, kSystemctl, kUdevadm, kSleep, kModulesLoad}) {
    // Checked ahead of the copy, so the message can say which tool installs the program.
    if (::access(program, X_OK) != 0) {
      *error = std::string(program) + " is missing (tools/install-deps --tests installs systemd and udev)";
      return false;
    }
    contents->binaries.push_back(program);
  }
  // udevadm acts as the udev daemon when it is started under the name systemd-udevd. The links
  // below serve the same need for paths: the programs lie in /bin, while the host's units start
  // them from /lib/systemd.
  contents->symlinks.push_back({"/lib/systemd/systemd-udevd", "/bin/udevadm"});
  contents->symlinks.push_back({kSleep, "/bin/systemd-sleep"});
  contents->symlinks.push_back({kModulesLoad, "/bin/systemd-modules-load"});
  for (const char* unit : kHostUnits) {
    std::string text;
    if (!ReadText(kHostUnitDir + std::string(unit), &text, error)) return false;
    contents->files.push_back({kHostUnitDir + std::string(unit), text});
  }
  for (const char* rule : kHostRules) {
    std::string text;
    if (!ReadText(kHostRuleDir + std::string(rule), &text, error)) return false;
    contents->files.push_back({kHostRuleDir + std::string(rule), text});
  }
  return true;
}

// Called only when the boot asks for the Bluetooth service. The programs, units and bus policies
// must all be there, because bluetoothd needs a working system bus to take its name.
bool AddBluetoothService(GuestContents* contents, std::string* error) {
  for (const char* program : kBluetoothPrograms) {
    if (::access(program, X_OK) != 0) {
      *error = std::string(program) + " is missing (tools/install-deps --tests installs bluez and dbus)";
      return false;
    }
    contents->binaries.push_back(program);
    // The units start each program from its packaged path, so a link there leads to the copy in
    // /bin, for example from /usr/libexec/bluetooth/bluetoothd to /bin/bluetoothd.
    contents->symlinks.push_back({program, "/bin/" + fs::path(program).filename().string()});
  }
  for (const char* unit : kBluetoothUnits) {
    std::string text;
    if (!ReadText(kHostUnitDir + std::string(unit), &text, error)) return false;
    contents->files.push_back({kHostUnitDir + std::string(unit), text});
  }
  for (const char* file : kBluetoothFiles) {
    std::string text;
    if (!ReadText(file, &text, error)) return false;
    contents->files.push_back({file, text});
  }
  return true;
}

}  // namespace

// Returns false with *error set as soon as a step fails, and contents then keeps what was added so
// far, so a caller should not boot from it.
bool AddServiceBoot(const ServiceBoot& boot, GuestContents* contents, std::string* error) {
  if (!AddHostSystem(contents, error) || !AddInstalledFiles(boot, contents, error)) return false;
  // What the units' default dependencies name; the guest needs nothing behind them but udev.
  AddUnit("sysinit.target",
          "[Unit]\nDescription=sysinit.target\n"
          "Wants=systemd-udevd.service systemd-udev-trigger.service systemd-modules-load.service\n"
          "After=systemd-udevd.service systemd-udev-trigger.service systemd-modules-load.service\n", contents);
  // Units with default dependencies conflict with this target and are ordered before it, so the
  // name has to exist even though nothing else is attached to it.
  AddUnit("shutdown.target", "[Unit]\nDescription=shutdown.target\n", contents);
  // Services start once the sockets listen, as on a machine: bluetoothd finds the system bus there.
  AddUnit("basic.target", "[Unit]\nDescription=basic.target\nWants=sockets.target\nAfter=sockets.target\n", contents);
  // The order runs from dbus.socket through sockets.target and basic.target to the services.
  // Without the Bluetooth service no dbus.socket is copied, so it must not be named here.
  const std::string bus_socket = boot.bluetooth_service ? "Wants=dbus.socket\nAfter=dbus.socket\n" : "";
  AddUnit("sockets.target", "[Unit]\nDescription=sockets.target\n" + bus_socket, contents);
  AddUnit("krt-begin.service", MarkerUnit(boot.run_name), contents);
  AddUnit("krt-check.service", CheckUnit(), contents);
  if (boot.bluetooth_service && !AddBluetoothService(contents, error)) return false;
  // The Bluetooth service starts at boot, as a desktop or a gateway has it.
  const std::string wants = boot.bluetooth_service ? "Wants=bluetooth.service\n" : "";
  // Requires both the marker and the check, so the boot always has a start time and a result. The
  // Bluetooth service is only wanted, so its failure does not keep the check from running and
  // reporting it.
  AddUnit("default.target",
          "[Unit]\nDescription=krt field boot\nRequires=krt-begin.service krt-check.service\n" + wants +
              "After=krt-check.service\n", contents);
  // This path must match the one in the ExecStart line of CheckUnit.
  contents->files.push_back({"/case/service-check", CheckScript(boot)});
  contents->files.push_back({"/etc/machine-id", ""});
  // The system bus runs as messagebus.
  contents->files.push_back({"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nmessagebus:x:100:101::/nonexistent:/bin/false\n"});
  // The group number 101 is the one that messagebus has in the passwd entry. udev's default rules
  // give serial devices to dialout, so that name must resolve too.
  contents->files.push_back({"/etc/group", "root:x:0:\ndialout:x:20:\nmessagebus:x:101:\n"});
  // Where the bring-up's unit keeps its logs, and the private /tmp it gets.
  contents->files.push_back({"/var/log/.keep", ""});
  // The placeholder file exists only so that its directory does.
  contents->files.push_back({"/var/tmp/.keep", ""});
  return true;
}

}  // namespace krt_field
