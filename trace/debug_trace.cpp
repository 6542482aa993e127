#include "trace/debug_trace.h"

#include <stdarg.h>
#include <string.h>

#include "platform/win32.h"

int32_t trace_enabled = 1;

namespace {

const char kTracePrefix[] = "KRT61xInit.exe ==";
const char kLineEnd[] = "\n";
// wvsprintfA writes up to 1024 bytes with its terminator, so it formats into a
// room of that size; a message keeps at most 999 characters of it.
const size_t kFormatRoom = 1024;
const size_t kMessageMax = 999;
const size_t kLineRoom = 1024;

static_assert(sizeof(kTracePrefix) - 1 + kMessageMax + sizeof(kLineEnd) <= kLineRoom,
              "the longest line fits its room");

}  // namespace

void DebugTrace(const char* format, ...) {
  if (trace_enabled == 0) return;

  char message[kFormatRoom];
  va_list args;
  va_start(args, format);
  wvsprintfA(message, format, args);
  va_end(args);
  message[kMessageMax] = '\0';

  char line[kLineRoom];
  const size_t prefix_length = sizeof(kTracePrefix) - 1;
  const size_t message_length = strlen(message);
  memcpy(line, kTracePrefix, prefix_length);
  memcpy(line + prefix_length, message, message_length);
  memcpy(line + prefix_length + message_length, kLineEnd, sizeof(kLineEnd));
  OutputDebugStringA(line);
}
