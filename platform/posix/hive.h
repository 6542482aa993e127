// The registry hive of the POSIX layer: HKEY_LOCAL_MACHINE as a registry-export
// text file. The registry services read it through this header, and so may C++
// code outside the system (the transport driver reads its COM port map here).
#ifndef KRT_PLATFORM_POSIX_HIVE_H
#define KRT_PLATFORM_POSIX_HIVE_H

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seams.h"
#include "win32_api.h"

namespace platform {

// Where HKEY_LOCAL_MACHINE lives when KRT61XINIT_REGISTRY is unset or empty.
inline constexpr char kMachineHiveVariable[] = "KRT61XINIT_REGISTRY";
inline constexpr char kDefaultMachineHivePath[] = "/etc/krt61xinit/registry.reg";

struct HiveValue {
  std::string name;  // as written in the file; "" is the default value (@)
  DWORD type = REG_NONE;
  // The bytes that RegQueryValueExA hands out: text types as narrow (UTF-8)
  // text with their terminating zero, numbers little-endian.
  std::vector<BYTE> data;

  // The data up to its first zero byte: the text of a REG_SZ or REG_EXPAND_SZ.
  std::string Text() const;
};

class HiveKey {
 public:
  explicit HiveKey(std::string path) : path_(std::move(path)) {}
  // The path below HKEY_LOCAL_MACHINE, as first written ("" for the root).
  const std::string& path() const { return path_; }
  // In the order of the file; a name given twice keeps its last data.
  const std::vector<HiveValue>& values() const { return values_; }
  // Names are compared without regard to (ASCII) case.
  const HiveValue* FindValue(std::string_view name) const;
  void SetValue(HiveValue value);

 private:
  std::string path_;
  std::vector<HiveValue> values_;
};

class Hive {
 public:
  Hive();
  // `path` is below HKEY_LOCAL_MACHINE, backslash-separated, without regard to
  // case; "" is the root, which always exists. Every key on the way to a key
  // of the file exists too, as on Windows.
  const HiveKey* FindKey(std::string_view path) const;
  // Returns the key, creating it and the keys on its way when missing.
  HiveKey& AddKey(std::string_view path);

 private:
  std::map<std::string, HiveKey> keys_;  // by folded path
};

// Why a file could not be used: the line (1-based; 0 when the file as a whole
// is at fault) and what is wrong there.
struct HiveError {
  std::size_t line = 0;
  std::string what;
};

// Parses the bytes of a registry-export file. A file is used whole or not at
// all: on any fault this returns nothing and fills *error.
std::optional<Hive> ParseHive(std::string_view bytes, HiveError* error);

// The file that holds HKEY_LOCAL_MACHINE.
std::string MachineHivePath();

// Reads and parses the file at `path`. A missing file is an empty hive, with no
// noise. A file that cannot be read or parsed is an empty hive too, reported in
// one line on the hive's error sink. The file is read afresh at every call; the
// line is written once for the same path and contents.
std::shared_ptr<const Hive> LoadHive(const std::string& path);
// LoadHive(MachineHivePath()).
std::shared_ptr<const Hive> LoadMachineHive();

// Where the hive's error lines go (each ends in a line feed): by default
// standard error. An empty sink restores the default.
void SetHiveErrorSink(TextSink sink);

}  // namespace platform

#endif
