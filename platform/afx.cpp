// The minimal application framework: the part that is the same on every
// platform. Each platform brings its own AfxMessageBox.
#include "framework_ports.h"
#include "win32.h"

namespace {
CWinApp* the_app = nullptr;
constexpr char kDefaultAppName[] = "KRT61xInit";
}  // namespace

CWinApp::CWinApp(LPCSTR lpszAppName)
    : m_pszAppName(lpszAppName ? lpszAppName : kDefaultAppName), m_pszRegistryKey(nullptr) {
  the_app = this;
}

CWinApp::~CWinApp() {
  if (the_app == this) the_app = nullptr;
}

BOOL CWinApp::InitApplication() { return TRUE; }
BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::Run() { return ExitInstance(); }  // no window, so no messages to pump
int CWinApp::ExitInstance() { return 0; }
void CWinApp::SetRegistryKey(LPCSTR lpszRegistryKey) { m_pszRegistryKey = lpszRegistryKey; }

const AFX_MSGMAP* CWinApp::GetThisMessageMap() {
  static const AFX_MSGMAP map = {nullptr, nullptr};
  return &map;
}
const AFX_MSGMAP* CWinApp::GetMessageMap() const { return GetThisMessageMap(); }

CWinApp* AfxGetApp() { return the_app; }

// No dialog of the run hosts controls, so there is nothing to enable.
void AfxEnableControlContainer(void*) {}

const char* platform::MessageBoxCaption() { return the_app ? the_app->m_pszAppName : kDefaultAppName; }

// The exit status tells scripts whether the run had to show a message box.
int AfxWinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return 1;
  const int boxes_before = platform::MessageBoxCount();
  if (app->InitApplication() && app->InitInstance()) {
    app->Run();
  } else {
    app->ExitInstance();
  }
  return platform::MessageBoxCount() > boxes_before ? 1 : 0;
}
