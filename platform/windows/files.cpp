// Files that the run reads: the C library's own open.
#include <errno.h>
#include <string.h>

#include "../win32.h"

FILE* OpenFileToRead(const char* path, char* reason, size_t room) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) snprintf(reason, room, "%s", strerror(errno));
  return file;
}
