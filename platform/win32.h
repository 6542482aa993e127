// The one header the system includes for the operating system: the real
// Win32 headers on Windows, our own implementation of the same subset elsewhere.
#ifndef KRT_PLATFORM_WIN32_H
#define KRT_PLATFORM_WIN32_H

#ifdef _WIN32
#include <windows.h>
#include <commctrl.h>
#else
#include "posix/win32_api.h"
#endif

#include "afx.h"

#endif
