#include "driver/capture_setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/transport_config.h"
#include "platform/posix/hive.h"
#include "platform/posix/printable.h"
#include "platform/posix/regular_file.h"

namespace driver {
namespace {

// A file the run reads, or the trace's own stream: its capture must never
// replace or interleave with it.
struct Input {
  const char* what;  // as the refusal line says it
  std::optional<platform::FileIdentity> file;
};

std::optional<platform::FileIdentity> StandardErrorFile() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return std::nullopt;
  return platform::IdentityOf(st);
}

std::vector<Input> RunInputs() {
  const std::shared_ptr<const platform::Hive> hive = platform::LoadMachineHive();
  const platform::HiveKey* settings = hive->FindKey(SETTINGS_KEY_PATH);
  const platform::HiveValue* download = settings ? settings->FindValue(DOWNLOAD_FILE_NAME_VALUE) : nullptr;
  return {{"the registry file, which the run reads", hive->file()},
          {"the download file, which the run reads",
           download ? platform::RegularFileAt(download->Text()) : std::nullopt},
          {"standard error, the trace's own stream", StandardErrorFile()}};
}

// Why the file `st` describes must not take the capture, or "".
std::string InputFault(const struct stat& st) {
  for (const Input& input : RunInputs()) {
    if (input.file == platform::IdentityOf(st)) return std::string("it is ") + input.what;
  }
  return "";
}

// Opens the capture without blocking and without emptying it yet: only a
// regular file that is none of the run's inputs. Returns -1 with *why set.
int OpenCaptureFile(const std::string& path, std::string* why) {
  struct stat st {};
  int err = 0;
  const int fd = platform::OpenRegularFile(path, O_WRONLY | O_CREAT, kCaptureFileMode, &st, &err, why);
  if (fd < 0) {
    if (err != 0) *why = std::strerror(err);
    return -1;
  }
  *why = InputFault(st);
  if (!why->empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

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

std::string CaptureProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return platform::NotRegular(st.st_mode);
    const std::string input = InputFault(st);
    if (!input.empty()) return input;
    return ::access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
  }
  if (errno != ENOENT) return std::strerror(errno);
  // The run creates it: its directory must exist and take a new file.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::access(dir.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
}

std::unique_ptr<BtsnoopWriter> OpenRunCapture() {
  const std::optional<std::string> path = CapturePathFromSettings();
  if (!path) return nullptr;
  std::string why;
  const int fd = OpenCaptureFile(*path, &why);
  std::unique_ptr<BtsnoopWriter> writer;
  int err = 0;
  if (fd >= 0) writer = BtsnoopWriter::Start(fd, *path, &err);
  if (fd >= 0 && !writer) why = std::strerror(err);
  if (!writer) {
    platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: cannot open capture " + *path + ": " + why +
                                                              "; the run goes on without it\n"));
  }
  return writer;
}

}  // namespace driver
