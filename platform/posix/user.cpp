// User-interface services: common controls and message boxes. There is no
// window system here, so a message box is a line on standard error.
#include <unistd.h>

#include <mutex>
#include <string>

#include "seams.h"

namespace platform {
namespace {
std::mutex box_mutex;
TextSink box_sink;
int box_count = 0;
}  // namespace

void SetMessageBoxSink(TextSink sink) {
  std::lock_guard lock(box_mutex);
  box_sink = std::move(sink);
}

int MessageBoxCount() {
  std::lock_guard lock(box_mutex);
  return box_count;
}

void ResetMessageBoxCount() {
  std::lock_guard lock(box_mutex);
  box_count = 0;
}

// Shows `text` under `caption` and returns when it has been "dismissed".
void ShowMessageBox(const char* caption, const char* text) {
  std::lock_guard lock(box_mutex);
  ++box_count;
  if (box_sink) {
    box_sink(text);
    return;
  }
  std::string line = std::string(caption) + ": " + text + "\n";
  WriteAll(STDERR_FILENO, line);
}

}  // namespace platform

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
  return picce != nullptr && picce->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}
