// The registry hive of the POSIX layer: HKEY_LOCAL_MACHINE as a registry-export
// text file. The registry services read it through this header, and so may C++
// code outside the system (the transport driver reads its COM port map here).
#ifndef KRT_PLATFORM_POSIX_HIVE_H
#define KRT_PLATFORM_POSIX_HIVE_H

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ascii_case.h"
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

class HiveIndex;

// A key of the hive. Only the keys that the file names on its key lines (and
// the root) are kept as they are read; a key on the way to one of them is
// made when it is first looked up. So a file of deep keys costs what its key
// lines cost, not a key for every level of every line.
class HiveKey {
 public:
  // `path` below HKEY_LOCAL_MACHINE as written ("" for the root); `line` the
  // first line of the file that named it or a key below it.
  HiveKey(std::string path, size_t line, const HiveIndex* index);
  HiveKey(const HiveKey&) = delete;
  HiveKey& operator=(const HiveKey&) = delete;

  // This key's own name ("" for the root).
  std::string name() const;
  // The path below HKEY_LOCAL_MACHINE, as the first line that named it wrote it ("" for the root).
  const std::string& path() const { return path_; }
  size_t line() const { return line_; }
  // In the order of the file; a name given twice keeps its last data.
  const std::vector<HiveValue>& values() const { return values_; }
  // Names are compared without regard to (ASCII) case.
  const HiveValue* FindValue(std::string_view name) const;
  void SetValue(HiveValue value);

  // The key at the backslash-separated `path` below this one ("" is this key),
  // without regard to case.
  const HiveKey* FindSubkey(std::string_view path) const;
  // The direct subkeys, in the order of the file.
  std::vector<const HiveKey*> subkeys() const;

 private:
  // A key holds a few values, most often one: they are looked through, and
  // indexed by folded name only once there are more.
  static constexpr size_t kValuesLookedThrough = 8;

  // Hashes and compares a value's position by its name, and a name looked for.
  struct ValueName {
    using is_transparent = void;
    const std::vector<HiveValue>* values;
    std::string_view NameOf(size_t index) const { return (*values)[index].name; }
    std::string_view NameOf(std::string_view name) const { return name; }
    size_t operator()(auto a) const { return FoldedHash()(NameOf(a)); }
    bool operator()(auto a, auto b) const { return EqualsFolded(NameOf(a), NameOf(b)); }
  };
  using ValueIndex = std::unordered_set<size_t, ValueName, ValueName>;

  std::string path_;
  size_t line_;
  const HiveIndex* index_;
  std::vector<HiveValue> values_;
  std::unique_ptr<ValueIndex> value_index_;  // positions in values_, by name
};

// The keys of one hive by folded path; a key on the way is made at its first lookup.
class HiveIndex {
 public:
  HiveIndex();
  HiveIndex(const HiveIndex&) = delete;
  HiveIndex& operator=(const HiveIndex&) = delete;

  // The key that a key line names, made when it is new.
  HiveKey& AddKey(std::string_view path, size_t line);
  // The key at `path` (compared without regard to case), or nullptr when the hive has none there.
  const HiveKey* Find(std::string_view path) const;
  // The direct subkeys of `key`, in the order of the file.
  std::vector<const HiveKey*> Subkeys(const HiveKey& key) const;
  const HiveKey& root() const { return *root_; }

 private:
  const HiveKey* Made(std::string_view path) const;

  mutable std::mutex mutex_;  // lookups make keys: a hive is read from several threads
  // By path without regard to case (hashed: a deep path costs its length
  // once); each key keeps the text its entry's name views.
  mutable std::unordered_map<std::string_view, std::unique_ptr<HiveKey>, FoldedHash, FoldedEqual> keys_;
  HiveKey* root_;
};

class Hive {
 public:
  Hive() : index_(std::make_unique<HiveIndex>()) {}
  // `path` is below HKEY_LOCAL_MACHINE, backslash-separated, without regard to
  // case; "" is the root, which always exists. Every key on the way to a key
  // of the file exists too, as on Windows.
  const HiveKey* FindKey(std::string_view path) const { return index_->root().FindSubkey(path); }
  const HiveKey& root() const { return index_->root(); }
  HiveIndex& index() { return *index_; }
  // The file it was read from, when it was read from one.
  const std::optional<FileIdentity>& file() const { return file_; }
  void set_file(FileIdentity file) { file_ = file; }

 private:
  std::unique_ptr<HiveIndex> index_;  // where every key points: it stays put when the hive moves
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
