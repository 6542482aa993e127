/*
 * Builds registry-export text from lists of keys and values, and can make it the machine hive.
 * HiveText escapes names and texts and writes numbers as eight hex digits. UseSettingsHive writes
 * the file, then sets the variable that names it and drops the earlier reading.
 */
#include "tests/support/hive_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/posix/hive.h"

namespace krt_test {

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Data(const HiveValue& value) {
  if (const auto* number = std::get_if<uint32_t>(&value)) {
    char text[16];
    std::snprintf(text, sizeof(text), "dword:%08x", *number);
    return text;
  }
  return Quoted(std::get<std::string>(value));
}

}  // namespace

std::string HiveText(const std::string& key_path, const HiveValues& values) {
  return HiveText(HiveKeys{{key_path, values}});
}

std::string HiveText(const HiveKeys& keys) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  for (const auto& [key_path, values] : keys) {
    text += "\r\n[" + key_path + "]\r\n";
    for (const auto& [name, value] : values) text += Quoted(name) + "=" + Data(value) + "\r\n";
  }
  return text;
}

void UseSettingsHive(const std::string& path, const HiveValues& values) {
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the registry is pointed at it.
  std::ofstream(path, std::ios::binary) << HiveText(kSettingsKeyPath, values);
  ::setenv(platform::kMachineHiveVariable, path.c_str(), 1);
  platform::ForgetMachineHive();  // a new run reads the new file
}

}  // namespace krt_test
