// Hive files for tests: written to a fresh temporary file, optionally made the
// machine hive, with the hive's error lines captured.
#ifndef KRT_TESTS_SETTINGS_HIVE_FILES_H
#define KRT_TESTS_SETTINGS_HIVE_FILES_H

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/hive.h"

namespace krt_test {

class HiveFile {
 public:
  explicit HiveFile(std::string_view bytes) {
    std::string name = testing::TempDir() + "hive-XXXXXX.reg";
    int fd = mkstemps(name.data(), 4);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path_ = name;
  }
  ~HiveFile() { unlink(path_.c_str()); }
  HiveFile(const HiveFile&) = delete;
  HiveFile& operator=(const HiveFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points KRT61XINIT_REGISTRY at `path` for the life of the object, each end
// being a run of its own that reads the hive afresh.
class MachineHiveAt {
 public:
  explicit MachineHiveAt(const std::string& path) {
    if (const char* old = getenv(platform::kMachineHiveVariable)) old_ = old;
    setenv(platform::kMachineHiveVariable, path.c_str(), 1);
    platform::ForgetMachineHive();
  }
  ~MachineHiveAt() {
    if (old_) {
      setenv(platform::kMachineHiveVariable, old_->c_str(), 1);
    } else {
      unsetenv(platform::kMachineHiveVariable);
    }
    platform::ForgetMachineHive();
  }
  MachineHiveAt(const MachineHiveAt&) = delete;
  MachineHiveAt& operator=(const MachineHiveAt&) = delete;

 private:
  std::optional<std::string> old_;
};

// A hive file that is the machine hive.
class MachineHiveFile {
 public:
  explicit MachineHiveFile(std::string_view bytes) : file_(bytes), at_(file_.path()) {}
  const std::string& path() const { return file_.path(); }

 private:
  HiveFile file_;
  MachineHiveAt at_;
};

// The lines the hive reports while the object lives.
class HiveErrors {
 public:
  HiveErrors() {
    platform::SetHiveErrorSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~HiveErrors() { platform::SetHiveErrorSink({}); }
  HiveErrors(const HiveErrors&) = delete;
  HiveErrors& operator=(const HiveErrors&) = delete;
  std::vector<std::string> lines;
};

// The bytes of `text` as the Windows editor saves them: UTF-16LE after a BOM.
inline std::string Utf16LeFile(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

}  // namespace krt_test

#endif
