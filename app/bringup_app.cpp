/*
 * Runs one whole board bring-up inside InitInstance: it opens the transport device, configures the
 * board, checks the load and closes the device again, with a message box for the step that failed.
 * VerifyLoaded runs only once ConfigureBoard has succeeded, while EndBringUp and CloseHandle
 * follow either outcome. InitInstance returns FALSE on every path, so MFC never enters its message
 * loop and the program ends with the run.
 */
#include "app/bringup_app.h"

#include <stdio.h>

#include "bringup/reset.h"
#include "bringup/sequence.h"
#include "trace/error_text.h"
#include "transport/client.h"

namespace {

const char kRegistryKey[] = "Local AppWizard-Generated Applications";
const char kOpenFailedFormat[] = "Failed to open QUENTRAL driver Error code:%d";
const char kConfigurationFailed[] = "7731 board configuration has failed";
const char kVerificationFailed[] = "7731 board verification has failed";
// The code's words follow it, in parentheses.
const size_t kOpenFailureRoom = 80 + ERROR_TEXT_ROOM;

}  // namespace

BEGIN_MESSAGE_MAP(CBringUpApp, CWinApp)
END_MESSAGE_MAP()

CBringUpApp::CBringUpApp() : CWinApp(nullptr) {}
CBringUpApp::~CBringUpApp() = default;

BOOL CBringUpApp::InitInstance() {
  INITCOMMONCONTROLSEX controls = {sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  CWinApp::InitInstance();
  AfxEnableControlContainer(nullptr);
  SetRegistryKey(kRegistryKey);

  device_handle = OpenTransportDevice();
  if (device_handle == INVALID_HANDLE_VALUE) {
    // Read before anything else is called, since a later call may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    char text[kOpenFailureRoom];
    char words[ERROR_TEXT_ROOM];
    ErrorWords(error, words, sizeof(words));
    const int n = snprintf(text, sizeof(text), kOpenFailedFormat, static_cast<int>(error));
    snprintf(text + n, sizeof(text) - static_cast<size_t>(n), " (%s)", words);
    AfxMessageBox(text, MB_OK, 0);
    return FALSE;
  }

  BeginBringUp();
  if (!ConfigureBoard()) {
    AfxMessageBox(kConfigurationFailed, MB_OK, 0);
  } else if (!VerifyLoaded()) {
    AfxMessageBox(kVerificationFailed, MB_OK, 0);
  }
  EndBringUp();
  CloseHandle(device_handle);
  return FALSE;
}
