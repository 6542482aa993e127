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

#include "regular_file.h"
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

// A key holds its own name only: a path is the walk from the root, so that a
// deep key costs no more than its line.
class HiveKey {
 public:
  HiveKey(std::string name, const HiveKey* parent) : name_(std::move(name)), parent_(parent) {}
  HiveKey(const HiveKey&) = delete;
  HiveKey& operator=(const HiveKey&) = delete;

  // This key's own name, as first written ("" for the root).
  const std::string& name() const { return name_; }
  // The path below HKEY_LOCAL_MACHINE, as first written ("" for the root).
  std::string path() const;
  // In the order of the file; a name given twice keeps its last data.
  const std::vector<HiveValue>& values() const { return values_; }
  // Names are compared without regard to (ASCII) case.
  const HiveValue* FindValue(std::string_view name) const;
  void SetValue(HiveValue value);

  // The key at the backslash-separated `path` below this one ("" is this key),
  // without regard to case.
  const HiveKey* FindSubkey(std::string_view path) const;
  // The direct subkey `name`, created when missing.
  HiveKey& AddSubkey(std::string_view name);
  // The direct subkeys, in the order of the file.
  std::vector<const HiveKey*> subkeys() const;

 private:
  std::string name_;
  const HiveKey* parent_;
  std::vector<HiveValue> values_;
  std::map<std::string, size_t> value_index_;  // by folded name
  std::vector<std::unique_ptr<HiveKey>> subkeys_;
  std::map<std::string, HiveKey*> subkey_index_;  // by folded name
};

class Hive {
 public:
  Hive() : root_(std::make_unique<HiveKey>("", nullptr)) {}
  // `path` is below HKEY_LOCAL_MACHINE, backslash-separated, without regard to
  // case; "" is the root, which always exists. Every key on the way to a key
  // of the file exists too, as on Windows.
  const HiveKey* FindKey(std::string_view path) const { return root_->FindSubkey(path); }
  const HiveKey& root() const { return *root_; }
  HiveKey& root() { return *root_; }
  // The file it was read from, when it was read from one.
  const std::optional<FileIdentity>& file() const { return file_; }
  void set_file(FileIdentity file) { file_ = file; }

 private:
  std::unique_ptr<HiveKey> root_;
  std::optional<FileIdentity> file_;
};

// Keys nest at most this deep below the root, as on Windows.
inline constexpr size_t kHiveKeyDepthMax = 512;
// A settings file is a few KiB; a bigger file is refused before it is read.
inline constexpr size_t kHiveFileSizeMax = 4 * 1024 * 1024;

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

// Reads and parses the file at `path` now. A missing file is an empty hive,
// with no noise. A file that cannot be used (not a regular file, larger than
// kHiveFileSizeMax, unreadable, or not parsed) is an empty hive too, reported
// in one line on the hive's error sink.
std::shared_ptr<const Hive> LoadHive(const std::string& path);
// The run's HKEY_LOCAL_MACHINE: the file at MachineHivePath(), read at the
// first call and kept for the run, so that the settings, the port map and the
// capture setting all come from one reading however the file changes. (Only
// a test changes MachineHivePath() within a process; another path is read.)
std::shared_ptr<const Hive> LoadMachineHive();
// For tests that start another run in the same process: the next
// LoadMachineHive() reads the file again.
void ForgetMachineHive();

// Where the hive's error lines go (each ends in a line feed): by default
// standard error. An empty sink restores the default.
void SetHiveErrorSink(TextSink sink);

}  // namespace platform

#endif
