// The field guest booted the way a machine runs KRT61xInit: the service
// manager and udev (systemd-udevd) start the installed units and rule that
// the build configured, for the instances whose hives the case gives; a
// check unit of the test's own runs the case's script, whose lines stand
// between "krt-run NAME:" markers, and powers off.
#ifndef KRT_TESTS_FIELD_BOOT_SERVICE_H
#define KRT_TESTS_FIELD_BOOT_SERVICE_H

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/field/guest_image.h"

namespace krt_field {

// The capture that a boot-service case's hive names: in the one directory
// the bring-up may write.
inline constexpr char kServiceCapture[] = "/var/log/krt61xinit/bringup.btsnoop";
// What the check says of the capture and of btattach under the hand-off
// when the units run unprivileged: a user of its own, only CAP_NET_ADMIN (bit 12).
inline constexpr char kServiceCaptureIsItsOwn[] = "krt-service: the capture is mode 600, owned by root: no";
// ... and of hci_uart, which the boot loaded from the package's modules-load.d entry.
inline constexpr char kBootLoadedHciUart[] =
    "krt-service: hci_uart live, systemd-modules-load active, /init loaded it: no";
inline constexpr char kHandOffUnprivileged[] =
    "krt-handoff: btattach runs as root: no, capabilities 0000000000001000";

// An instance: its name and the text of its hive.
using Instance = std::pair<std::string, std::string>;

struct ServiceBoot {
  fs::path unit_dir;     // where the build configured the units and the rule
  fs::path udev_helper;  // the rule's helper, as built
  std::vector<Instance> instances;
  std::string run_name;
  // Shell lines run by the check unit between the markers; the run's exit
  // status is $status when they end. Helpers they may call: krt_units NAME
  // (one line with both units' states), krt_wait_unit UNIT STATE SECONDS,
  // krt_wait_powered HCI SECONDS (0 when it powered on), krt_wait_instance NAME
  // SECONDS (until its hand-off is active or its bring-up failed), krt_wait_gone_hci
  // HCI SECONDS, krt_answers HCI SECONDS (power off and on again: the controller
  // answers the kernel), krt_suspend (the host power-cycles the controller while
  // the guest sleeps, then wakes it), krt_journal TEXT.
  std::string check;
  // The Bluetooth service as the host's bluez and dbus ship it (bluetoothd on
  // the system bus), started at boot like any other service.
  bool bluetooth_service = false;
};

// Adds the service manager, udev, the units and rule in `boot.unit_dir` with
// wrappers at the paths they run programs from, the instances' hives at the
// paths the units name, the check unit, and the package's modules-load.d
// entry, whose modules the guest's boot loads (systemd-modules-load) in place
// of /init. Returns false with *error when something is missing.
bool AddServiceBoot(const ServiceBoot& boot, GuestContents* contents, std::string* error);

// The case script's last line: the service manager takes over as PID 1 (and
// udev gives the serial devices to their group, as on any machine).
inline constexpr char kBootServiceScript[] = "exec /bin/systemd\n";

}  // namespace krt_field

#endif
