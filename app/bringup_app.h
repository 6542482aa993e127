// The application object: the whole run happens in its InitInstance.
#ifndef KRT_APP_BRINGUP_APP_H
#define KRT_APP_BRINGUP_APP_H

#include "platform/win32.h"

class CBringUpApp : public CWinApp {
 public:
  CBringUpApp();
  ~CBringUpApp() override;
  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};

#endif
