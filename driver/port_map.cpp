/*
 * Finds the device path for a COM name. The caller's entries are searched first, and only a name
 * that none of them carries falls back to a path built from its number.
 */
#include "driver/port_map.h"

#include <algorithm>
#include <charconv>

#include "platform/posix/ascii_case.h"

namespace driver {
namespace {

constexpr std::string_view kComPrefix = "COM";
constexpr std::string_view kUnmappedDevicePrefix = "/dev/ttyS";

bool SameComName(std::string_view a, std::string_view b) { return platform::EqualsFolded(a, b); }

// The n of "COM<n>" (any case, decimal, n >= 1), or nothing.
std::optional<unsigned> PortNumber(std::string_view com_name) {
  // A bare "COM" is turned away here too, so at least one character is left to parse.
  if (com_name.size() <= kComPrefix.size() || !SameComName(com_name.substr(0, kComPrefix.size()), kComPrefix)) {
    return std::nullopt;
  }
  const std::string_view digits = com_name.substr(kComPrefix.size());
  unsigned number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end test refuses "COM3x", the error test a number too large for unsigned, and the zero
  // test keeps n - 1 from wrapping.
  if (error != std::errc{} || end != digits.data() + digits.size() || number == 0) return std::nullopt;
  return number;
}

}  // namespace

std::string NoDeviceFileText(std::string_view com_name) {
  return "the port " + std::string(com_name) + " has no device file (no SERIALCOMM entry, and no " +
         std::string(kUnmappedDevicePrefix) + "<n-1>)";
}

std::optional<std::string> DeviceForPort(std::string_view com_name, std::span<const SerialCommEntry> entries) {
  for (const SerialCommEntry& entry : entries) {
    if (SameComName(entry.com_name, com_name)) return entry.device_path;
  }
  const std::optional<unsigned> number = PortNumber(com_name);
  if (!number) return std::nullopt;
  // "COM3" becomes /dev/ttyS2.
  return std::string(kUnmappedDevicePrefix) + std::to_string(*number - 1);
}

}  // namespace driver
