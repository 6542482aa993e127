/*
 * Turns a Win32 error code into one line of text, number first, for use inside a trace line.
 */
#include "trace/error_text.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

// Room for the words alone, inside the text that carries them.
const size_t kWordsRoom = ERROR_TEXT_ROOM - 64;

}  // namespace

void ErrorWords(DWORD code, char* words, size_t room) {
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, words,
                                 static_cast<DWORD>(room), nullptr);
  // Also reached when the system's text does not fit the room, as FormatMessageA then returns 0.
  if (n == 0) {
    snprintf(words, room, "error %d", static_cast<int32_t>(code));
    return;
  }
  // Strips from the end, so "Access is denied.\r\n" becomes "Access is denied" and full stops
  // inside the text stay.
  for (size_t end = strlen(words); end > 0 && strchr("\r\n .", words[end - 1]) != nullptr; --end) {
    words[end - 1] = '\0';
  }
}

const char* HangUpNote(DWORD code) { return code == ERROR_DEVICE_NOT_CONNECTED ? ", a hang-up" : ""; }

void DescribeError(DWORD code, char text[ERROR_TEXT_ROOM]) {
  char words[kWordsRoom];
  ErrorWords(code, words, sizeof(words));
  snprintf(text, ERROR_TEXT_ROOM, "error %d (%s)%s", static_cast<int32_t>(code), words, HangUpNote(code));
}
