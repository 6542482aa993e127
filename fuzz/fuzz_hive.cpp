// The hive parser and the reading of the settings over arbitrary hive files:
// a file is either used whole or refused with one line, and the settings read
// from it always leave both name buffers terminated.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/transport_config.h"
#include "platform/posix/hive.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The process id keeps parallel fuzzers off each other's file. Both statics are set once, so the
// removal is registered a single time.
std::string HivePath() {
  static const std::string path = "/tmp/krt-fuzz-hive-" + std::to_string(::getpid()) + ".reg";
  static const bool removed_at_exit = std::atexit([] { std::remove(path.c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool set_up = [] {
    ::setenv(platform::kMachineHiveVariable, HivePath().c_str(), 1);
    platform::SetDebugOutputSink([](std::string_view) {});
    return true;
  }();
  (void)set_up;

  platform::HiveError error;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<platform::Hive> hive = platform::ParseHive(bytes, &error);
  Check(hive.has_value() || !error.what.empty(), "a refused file says why");

  // The same bytes go to disk because ReadConfig takes no buffer: it finds its hive through the
  // variable set above.
  if (FILE* file = std::fopen(HivePath().c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  int lines = 0;
  platform::SetHiveErrorSink([&lines](std::string_view) { ++lines; });
  cfg = TransportConfig{};
  // Cleared along with cfg, so that a run which reads no settings leaves two equal, empty names
  // instead of the previous input's.
  std::memset(size_probe_path, 0, sizeof(size_probe_path));
  const int result = ReadConfig();
  // The sink refers to the local counter and must not outlive this call.
  platform::SetHiveErrorSink(nullptr);

  Check(lines <= 1, "at most one line for a bad file");
  // This holds one way only: a hive that parses may still give 0, as when the settings key is
  // missing.
  Check(hive.has_value() || result == 0, "a refused file gives no settings");
  // These two checks come before the strcmp, which needs both terminators.
  Check(cfg.download_file_name[DOWNLOAD_FILE_NAME_ROOM - 1] == '\0', "file name terminated");
  Check(size_probe_path[DOWNLOAD_FILE_NAME_ROOM - 1] == '\0', "probe path terminated");
  Check(std::strcmp(cfg.download_file_name, size_probe_path) == 0, "both names agree");
  return 0;
}
