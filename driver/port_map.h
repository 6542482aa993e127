// Which device file a COM name stands for, the way the machine's serial
// device map says it.
#ifndef KRT_DRIVER_PORT_MAP_H
#define KRT_DRIVER_PORT_MAP_H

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

}  // namespace driver

#endif
