// The Windows part of the application framework: real message boxes.
#include "../framework_ports.h"
#include "../win32.h"

namespace {
int box_count = 0;  // one thread: the framework's
}  // namespace

int platform::MessageBoxCount() { return box_count; }

// Modal, owned by no window (the run has none); returns when dismissed.
int AfxMessageBox(LPCSTR lpszText, UINT nType, UINT) {
  ++box_count;
  return MessageBoxA(nullptr, lpszText ? lpszText : "", platform::MessageBoxCaption(), nType);
}
