// Which device file a COM name stands for, the way the machine's serial
// device map says it.
#ifndef KRT_DRIVER_PORT_MAP_H
#define KRT_DRIVER_PORT_MAP_H

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace driver {

// One value of the serial device map: its name is the device file, its data
// the COM name ("/dev/ttyUSB0"="COM3").
struct SerialCommEntry {
  std::string device_path;
  std::string com_name;
};

// The device file of `com_name`: the entry that names it (COM names compared
// without regard to case), else /dev/ttyS<n-1> for "COM<n>", else nothing.
std::optional<std::string> DeviceForPort(std::string_view com_name, std::span<const SerialCommEntry> entries);

// The entries of HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM in the hive.
std::vector<SerialCommEntry> ReadSerialCommKey();

// The device file of a COM name, or nothing when it has none.
using PortResolver = std::function<std::optional<std::string>(std::string_view com_name)>;

// The machine's own mapping: the serial device map in the hive, else /dev/ttyS<n-1>.
std::optional<std::string> ResolvePortFromHive(std::string_view com_name);

// Why a COM name that a resolver does not map cannot be used, for a line.
std::string NoDeviceFileText(std::string_view com_name);

}  // namespace driver

#endif
