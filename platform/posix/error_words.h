// The layer's own words for the Win32 codes it and the transport driver give,
// for FormatMessageA when the failure itself left none.
#ifndef KRT_PLATFORM_POSIX_ERROR_WORDS_H
#define KRT_PLATFORM_POSIX_ERROR_WORDS_H

#include "win32_api.h"

namespace platform {

// nullptr for a code the layer never gives.
const char* ErrorCodeWords(DWORD code);

}  // namespace platform

#endif
