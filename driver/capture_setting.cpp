#include "driver/capture_setting.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/posix/hive.h"

namespace driver {

std::optional<std::string> CapturePathFromSettings() {
  std::string path;
  if (const char* variable = std::getenv(kCaptureVariable)) {
    path = variable;
  } else {
    const std::shared_ptr<const platform::Hive> hive = platform::LoadMachineHive();
    const platform::HiveKey* key = hive ? hive->FindKey(kCaptureKey) : nullptr;
    const platform::HiveValue* value = key ? key->FindValue(kCaptureValue) : nullptr;
    if (value != nullptr && value->type == REG_SZ) path = value->Text();
  }
  if (path.empty()) return std::nullopt;
  return path;
}

std::unique_ptr<BtsnoopWriter> OpenRunCapture() {
  const std::optional<std::string> path = CapturePathFromSettings();
  if (!path) return nullptr;
  int err = 0;
  std::unique_ptr<BtsnoopWriter> writer = BtsnoopWriter::Create(*path, &err);
  if (!writer) {
    platform::WriteAll(STDERR_FILENO, "QUENTRAL: cannot open capture " + *path + ": " + std::strerror(err) +
                                          "; the run goes on without it\n");
  }
  return writer;
}

}  // namespace driver
