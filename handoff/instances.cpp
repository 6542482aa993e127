/*
 * Finds which service instances belong to a device and writes the udev properties that name their
 * units. InstancesNaming picks the hives of a directory by file name and asks a lookup passed by
 * the caller for each one's device; DeviceNamedByHive answers that question from a hive's
 * settings. It works through the process environment and the global cfg, so hives have to be read
 * one at a time.
 */
#include "handoff/instances.h"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "config/transport_config.h"
#include "driver/quentral_device.h"
#include "platform/posix/hive.h"
#include "transport/client.h"

namespace handoff {
namespace {

constexpr std::string_view kHiveSuffix = ".reg";
constexpr char kLinkDir[] = "krt61xinit/";
constexpr char kBringUpTemplate[] = "krt61xinit@";
constexpr char kHandOffTemplate[] = "krt61xinit-attach@";
constexpr char kUnitSuffix[] = ".service";

// Spaces, '-', '@' and '/' are left out: names go unescaped into unit names, link paths and
// space-separated lists.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Words joined by one space, each given `prefix` and `suffix`.
std::string Joined(const std::vector<std::string>& words, std::string_view prefix, std::string_view suffix) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text.append(prefix).append(word).append(suffix);
  }
  return text;
}

}  // namespace

// "port0.reg" gives "port0", while ".reg", ".a.reg" and "a-b.reg" give nothing.
std::optional<std::string> InstanceOfHiveFile(std::string_view file_name) {
  if (!file_name.ends_with(kHiveSuffix)) return std::nullopt;
  const std::string_view name = file_name.substr(0, file_name.size() - kHiveSuffix.size());
  if (name.empty() || name.front() == '.' || !std::all_of(name.begin(), name.end(), IsNameCharacter)) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> DeviceNamedByHive(const std::filesystem::path& hive) {
  // The hive of a run is the one the variable names; each hive is a run of its own.
  ::setenv(platform::kMachineHiveVariable, hive.c_str(), 1);
  // Comes after the variable is set and before ReadConfig, so that the settings come from this
  // hive and not from an earlier one.
  platform::ForgetMachineHive();
  if (ReadConfig() != 1) return std::nullopt;
  return driver::ResolvePortFromHive(TargetDescriptorFor(cfg).port_name);
}

std::vector<std::string> InstancesNaming(const std::filesystem::path& dir, const std::vector<std::string>& device_names,
                                         const HiveDevice& device_of, std::vector<std::string>* notes) {
  std::vector<std::filesystem::path> hives;
  std::error_code error;
  // With the error code, a directory that cannot be opened yields no entries, and so an empty
  // result without a note.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(kHiveSuffix)) continue;
    if (!InstanceOfHiveFile(file)) {
      notes->push_back(entry.path().string() + " is no instance's hive: a name takes letters, digits, '_' and '.'");
      continue;
    }
    hives.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the instance list the same from run to run.
  std::sort(hives.begin(), hives.end());
  std::vector<std::string> instances;
  for (const std::filesystem::path& hive : hives) {
    const std::optional<std::string> device = device_of(hive);
    // Names are compared as exact text. Two hives on one device both count, and a hive without a
    // device is passed over silently.
    if (device && std::find(device_names.begin(), device_names.end(), *device) != device_names.end()) {
      instances.push_back(*InstanceOfHiveFile(hive.filename().string()));
    }
  }
  return instances;
}

std::string UdevProperties(const std::vector<std::string>& instances) {
  if (instances.empty()) return "";
  std::vector<std::string> units;
  for (const std::string& name : instances) {
    units.push_back(kBringUpTemplate + name + kUnitSuffix);
    units.push_back(kHandOffTemplate + name + kUnitSuffix);
  }
  return "KRT61XINIT_INSTANCES=" + Joined(instances, "", "") + "\n" +
         "KRT61XINIT_LINKS=" + Joined(instances, kLinkDir, "") + "\n" +
         "KRT61XINIT_WANTS=" + Joined(units, "", "") + "\n";
}

}  // namespace handoff
