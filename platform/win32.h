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

#include <stdio.h>

// Opens a file that the run reads whole, as fopen(path, "rb") does; on failure
// `reason` (of `room` bytes) says why, in the system's words. On POSIX the open
// never blocks and gives only a regular file: a FIFO put in place of the file
// after its size was taken is refused, not waited on.
FILE* OpenFileToRead(const char* path, char* reason, size_t room);

#endif
