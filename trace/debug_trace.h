// The trace-line writer through which every step reports itself.
#ifndef KRT_TRACE_DEBUG_TRACE_H
#define KRT_TRACE_DEBUG_TRACE_H

#include <stdint.h>

// Nonzero: the trace is on. Nothing turns it off.
extern int32_t trace_enabled;

// Formats the message by wvsprintfA rules and writes it, behind the program's
// prefix and with a line feed, as one piece of debugger output.
void DebugTrace(const char* format, ...);

#endif
