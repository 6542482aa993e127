// The serial device map as the machine hive holds it.
#include "driver/port_map.h"
#include "platform/posix/hive.h"

namespace driver {
namespace {

constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

}  // namespace

std::vector<SerialCommEntry> ReadSerialCommKey() {
  std::vector<SerialCommEntry> entries;
  // The shared pointer must stay in scope while key is used, because key points into the hive. A
  // hive that fails to load, or has no such key, gives an empty list.
  const std::shared_ptr<const platform::Hive> hive = platform::LoadMachineHive();
  const platform::HiveKey* key = hive ? hive->FindKey(kSerialCommKey) : nullptr;
  if (key == nullptr) return entries;
  for (const platform::HiveValue& value : key->values()) {
    // Values of other types are skipped, so one odd value does not lose the rest.
    if (value.type == REG_SZ) entries.push_back({value.name, value.Text()});
  }
  return entries;
}

std::optional<std::string> ResolvePortFromHive(std::string_view com_name) {
  return DeviceForPort(com_name, ReadSerialCommKey());
}

}  // namespace driver
