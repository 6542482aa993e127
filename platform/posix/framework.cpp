// The POSIX part of the application framework: message boxes go to the
// layer's message-box sink.
#include "../framework_ports.h"
#include "../win32.h"

namespace platform {
void ShowMessageBox(const char* caption, const char* text);
}  // namespace platform

int AfxMessageBox(LPCSTR lpszText, UINT, UINT) {
  platform::ShowMessageBox(platform::MessageBoxCaption(), lpszText ? lpszText : "");
  return 1;  // IDOK: the only button
}
