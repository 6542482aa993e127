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

// Why a file that was opened must not take the capture, or "".
std::string Refusal(const struct stat& st) {
  for (const Input& input : RunInputs()) {
    if (input.file == platform::IdentityOf(st)) return std::string("it is ") + input.what;
  }
  if (st.st_uid != ::geteuid()) return "it belongs to " + platform::OwnerOf(st.st_uid) + ", not to this run's user";
  if (st.st_nlink > 1) return "it has another name (a hard link), which the capture would write through";
  return "";
}

// Whether a file can be made at `path`: its directory exists and can be written.
std::string CannotCreate(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? "" : std::strerror(errno);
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

CaptureFile OpenCaptureFile(const std::string& path, CaptureIntent intent) {
  CaptureFile capture;
  struct stat st {};
  int err = 0;
  // A file that is there is opened as it is, so that its owner and names are
  // seen; one that is not is made afresh, so that nothing put there meanwhile
  // is taken over.
  capture.fd = platform::OpenRegularFile(path, O_WRONLY | O_NOFOLLOW, 0, &st, &err, &capture.refusal);
  capture.exists = capture.fd >= 0;
  if (capture.fd < 0 && err == ENOENT) {
    if (intent == CaptureIntent::kForesee) {
      capture.refusal = CannotCreate(path);
      return capture;
    }
    capture.fd = platform::OpenRegularFile(path, O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL, kCaptureFileMode, &st,
                                           &err, &capture.refusal);
  }
  if (capture.fd < 0) {
    if (err != 0) capture.refusal = std::strerror(err);
    return capture;
  }
  capture.refusal = Refusal(st);
  if (!capture.refusal.empty() || intent == CaptureIntent::kForesee) {
    ::close(capture.fd);
    capture.fd = -1;
  }
  return capture;
}

std::unique_ptr<BtsnoopWriter> OpenRunCapture() {
  const std::optional<std::string> path = CapturePathFromSettings();
  if (!path) return nullptr;
  CaptureFile capture = OpenCaptureFile(*path, CaptureIntent::kOpen);
  std::unique_ptr<BtsnoopWriter> writer;
  int err = 0;
  if (capture.fd >= 0) writer = BtsnoopWriter::Start(capture.fd, *path, &err);
  if (capture.fd >= 0 && !writer) capture.refusal = std::strerror(err);
  if (!writer) {
    platform::WriteAll(STDERR_FILENO, platform::PrintableLine("QUENTRAL: cannot open capture " + *path + ": " +
                                                              capture.refusal + "; the run goes on without it\n"));
  }
  return writer;
}

}  // namespace driver
