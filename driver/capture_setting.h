// Whether, and where, the driver records the run's HCI traffic: the
// environment variable, when set, else a value in the machine hive.
#ifndef KRT_DRIVER_CAPTURE_SETTING_H
#define KRT_DRIVER_CAPTURE_SETTING_H

#include <memory>
#include <optional>
#include <string>

#include "driver/btsnoop.h"

namespace driver {

// Set (even to nothing) it decides alone; empty turns capture off.
inline constexpr char kCaptureVariable[] = "KRT61XINIT_CAPTURE";
// Below HKEY_LOCAL_MACHINE; a REG_SZ value naming the file, empty for off.
inline constexpr char kCaptureKey[] = "Software\\KRT61xInit\\Capture";
inline constexpr char kCaptureValue[] = "File";

// The capture file the settings name, or nothing when capture is off.
std::optional<std::string> CapturePathFromSettings();

enum class CaptureIntent {
  kOpen,     // the run's: open it, creating it when missing
  kForesee,  // the dry run's: only look, change nothing
};

struct CaptureFile {
  int fd = -1;           // kOpen: open for writing, not yet emptied
  bool exists = false;   // it was there before
  std::string refusal;   // why the run must not write there; "" when it may
};

// The one judgement of a capture path, for a run and for the dry run alike.
// Only a regular file, opened without blocking, never through a symbolic link
// at its last component, never a file of another user or one with a second
// name (a hard link), never the registry file or the download file (the same
// file by device and inode, however named), never standard error, where the
// trace goes. kOpen creates a missing file with
// kCaptureFileMode.
CaptureFile OpenCaptureFile(const std::string& path, CaptureIntent intent);

// Creates the capture file the settings name, emptying an older one, as
// OpenCaptureFile judges it. When it cannot be used, one line on standard
// error names it and why, and the run goes on without a capture (nullptr).
std::unique_ptr<BtsnoopWriter> OpenRunCapture();

}  // namespace driver

#endif
