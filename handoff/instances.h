// Which instances a serial device belongs to: each instance is a hive
// /etc/krt61xinit/NAME.reg with its pair of units, and its device is the one
// that the hive's port stands for. udev asks when a serial device appears,
// so that the device starts the instance's units and is kept from modem
// probers.
#ifndef KRT_HANDOFF_INSTANCES_H
#define KRT_HANDOFF_INSTANCES_H

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handoff {

// Where the instances' hives are.
inline constexpr char kInstanceHiveDir[] = "/etc/krt61xinit";

// The instance that a hive file in that directory is, NAME for NAME.reg, or
// nothing when the file is no instance's. NAME is made of letters, digits,
// '_' and '.' (not first): it becomes part of unit and device names, where
// systemd would read a '-' as a '/'.
std::optional<std::string> InstanceOfHiveFile(std::string_view file_name);

// The device file that the hive at a path names for its port, or nothing
// when it names none (no usable settings).
using HiveDevice = std::function<std::optional<std::string>(const std::filesystem::path& hive)>;

// The machine's answer: the device of the port that the settings of the hive
// at `hive` name, read as a run reads them (settings, then the port map).
std::optional<std::string> DeviceNamedByHive(const std::filesystem::path& hive);

// The instances in `dir`, in the order of their names, whose hive names one
// of `device_names` (a device node and its links). Hive files that cannot be
// instances get a line in *notes.
std::vector<std::string> InstancesNaming(const std::filesystem::path& dir, const std::vector<std::string>& device_names,
                                         const HiveDevice& device_of, std::vector<std::string>* notes);

// What udev imports for the device of `instances`: the instances, the links
// /dev/krt61xinit/NAME that their units are bound to, and the units that the
// device starts. Nothing for no instance.
std::string UdevProperties(const std::vector<std::string>& instances);

}  // namespace handoff

#endif
