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

// Why OpenRunCapture would not capture to `path`, or "" when it would; the
// file is neither created nor changed.
std::string CaptureProblem(const std::string& path);

// Creates the capture file the settings name, emptying an older one. Only a
// regular file is used, opened without blocking, and never the registry file,
// the download file or standard error (the same file by device and inode,
// however named).
// When it cannot be used, one line on standard error names it and why, and
// the run goes on without a capture (nullptr).
std::unique_ptr<BtsnoopWriter> OpenRunCapture();

}  // namespace driver

#endif
