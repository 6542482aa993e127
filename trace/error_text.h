// An error code as a line shows it: the number and the system's words for it.
#ifndef KRT_TRACE_ERROR_TEXT_H
#define KRT_TRACE_ERROR_TEXT_H

#include <stddef.h>

#include "platform/win32.h"

// Room for an error as DescribeError writes it.
enum { ERROR_TEXT_ROOM = 240 };

// The system's words for `code` (FormatMessageA), without the line end they
// come with; "error <code>" when the system has none.
void ErrorWords(DWORD code, char* words, size_t room);

// ", a hang-up" for the code of a line that went away, else "".
const char* HangUpNote(DWORD code);

// "error <code> (<words>)", with the hang-up note where it applies.
void DescribeError(DWORD code, char text[ERROR_TEXT_ROOM]);

#endif
