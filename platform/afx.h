// The minimal application framework: the part of a classic Win32 application
// framework that the system uses, the same on every platform.
#ifndef KRT_PLATFORM_AFX_H
#define KRT_PLATFORM_AFX_H

struct AFX_MSGMAP {
  const AFX_MSGMAP* base_map;
  const void* entries;
};

// In a class derived from CWinApp.
#define DECLARE_MESSAGE_MAP()                     \
 protected:                                       \
  static const AFX_MSGMAP* GetThisMessageMap();   \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                       \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
    static const AFX_MSGMAP map = {baseClass::GetThisMessageMap(), nullptr};

#define END_MESSAGE_MAP() \
  return &map;            \
  }

class CWinApp {
 public:
  explicit CWinApp(LPCSTR lpszAppName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual BOOL InitApplication();
  virtual BOOL InitInstance();
  virtual int Run();
  virtual int ExitInstance();

  // The run's name, as message boxes show it.
  LPCSTR m_pszAppName;
  LPCSTR m_pszRegistryKey;

 protected:
  void SetRegistryKey(LPCSTR lpszRegistryKey);
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
};

CWinApp* AfxGetApp();
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);
void AfxEnableControlContainer(void* pManager = nullptr);
int AfxMessageBox(LPCSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);

#endif
