// The thread's last error together with the words that FormatMessageA gives
// for it: the OS's own account of the failure (strerror, or the layer's line).
#ifndef KRT_PLATFORM_POSIX_LAST_ERROR_H
#define KRT_PLATFORM_POSIX_LAST_ERROR_H

#include "win32_api.h"

namespace platform {

// Sets the last error to `code`; FormatMessageA then says `words` for it.
void SetLastErrorSaying(DWORD code, const char* words);

// The Win32 code for an errno value: the one mapping of the POSIX layer and
// its drivers.
DWORD Win32ErrorFromErrno(int err);

// The Win32 code for an errno value, said in the errno's own words.
void SetLastErrorFromErrno(int err);

}  // namespace platform

#endif
