// Registry hive files for tests, in the registry-export text format.
#ifndef KRT_TESTS_SUPPORT_HIVE_FILE_H
#define KRT_TESTS_SUPPORT_HIVE_FILE_H

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace krt_test {

inline constexpr char kSettingsKeyPath[] = "HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice";
// The serial device map: value name = device file, data = COM name.
inline constexpr char kSerialCommKeyPath[] = "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

using HiveValue = std::variant<uint32_t, std::string>;
using HiveValues = std::vector<std::pair<std::string, HiveValue>>;

// The text of a hive with one key holding `values` (numbers as dword, texts as strings).
std::string HiveText(const std::string& key_path, const HiveValues& values);

// The text of a hive with these keys, in order.
using HiveKeys = std::vector<std::pair<std::string, HiveValues>>;
std::string HiveText(const HiveKeys& keys);

// Writes the settings key with `values` to `path` and points the registry at it.
void UseSettingsHive(const std::string& path, const HiveValues& values);

}  // namespace krt_test

#endif
