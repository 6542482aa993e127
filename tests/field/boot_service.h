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
  // SECONDS (until its hand-off is active or its bring-up failed), krt_journal TEXT.
  std::string check;
};

// Adds the service manager, udev, the units and rule in `boot.unit_dir` with
// wrappers at the paths they run programs from, the instances' hives at the
// paths the units name, and the check unit. Returns false with *error when
// something is missing.
bool AddServiceBoot(const ServiceBoot& boot, GuestContents* contents, std::string* error);

// The case script's last line: the service manager takes over as PID 1.
inline constexpr char kBootServiceScript[] = "exec /bin/systemd\n";

}  // namespace krt_field

#endif
