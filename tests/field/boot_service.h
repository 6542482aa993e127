// The field guest booted the way a machine runs KRT61xInit at boot: the
// service manager starts the units that the build configured (the bring-up
// and the hand-off to the kernel), then a check unit of the test's own looks
// at hci0, stops the hand-off as an administrator would and powers off.
#ifndef KRT_TESTS_FIELD_BOOT_SERVICE_H
#define KRT_TESTS_FIELD_BOOT_SERVICE_H

#include <filesystem>
#include <string>

#include "tests/field/guest_image.h"

namespace krt_field {

// The capture that a boot-service case's hive names: in the one directory
// the bring-up may write.
inline constexpr char kServiceCapture[] = "/var/log/krt61xinit/bringup.btsnoop";
// What the check unit says of the capture and of btattach under the hand-off
// when the units run unprivileged: a user of its own, only CAP_NET_ADMIN (bit 12).
inline constexpr char kServiceCaptureIsItsOwn[] = "krt-service: the capture is mode 600, owned by root: no";
inline constexpr char kHandOffUnprivileged[] =
    "krt-handoff: btattach runs as root: no, capabilities 0000000000001000";

// Adds the service manager, the units in `unit_dir` with wrappers at their
// ExecStart paths, the hive at the path the units name, and the check unit,
// whose lines stand between "krt-run NAME:" markers (exit 0 when hci0 was
// powered). Returns false with *error when something is missing.
bool AddBootService(const fs::path& unit_dir, const std::string& run_name, const std::string& hive_text,
                    GuestContents* contents, std::string* error);

// The case script's last lines: the port belongs to the serial devices'
// group, as udev's default rules make it, and the service manager takes over
// as PID 1.
std::string BootServiceScript(const std::string& device);

}  // namespace krt_field

#endif
