/*
 * Turns a Win32 error code into a short English phrase by walking one constant table from top to
 * bottom. The phrases are string literals, so the pointer handed back stays valid for the whole
 * run and is not the caller's to free. Nothing is changed by a lookup, so threads need no lock
 * around it.
 */
#include "error_words.h"

namespace platform {
namespace {

struct CodeWords {
  DWORD code;
  const char* words;
};

// The walk ends at the first match, so a second entry for the same code would never be reached.
const CodeWords kCodeWords[] = {
    {ERROR_SUCCESS, "the operation completed"},
    {ERROR_INVALID_FUNCTION, "the driver has no such request"},
    {ERROR_FILE_NOT_FOUND, "no such file or device"},
    {ERROR_PATH_NOT_FOUND, "no such path"},
    {ERROR_ACCESS_DENIED, "access denied"},
    {ERROR_INVALID_HANDLE, "no such handle or target"},
    {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
    {ERROR_BAD_LENGTH, "the request has the wrong length"},
    {ERROR_GEN_FAILURE, "the device failed the request"},
    {ERROR_SHARING_VIOLATION, "the device is in use by another program"},
    {ERROR_NOT_SUPPORTED, "the device does not support the settings asked for"},
    {ERROR_INVALID_PARAMETER, "the driver refused the request's parameters"},
    {ERROR_SEM_TIMEOUT, "the line did not take the bytes in time"},
    {ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"},
    {ERROR_BUSY, "the device is busy"},
    {ERROR_BAD_FILE_TYPE, "not a regular file"},
    {ERROR_MORE_DATA, "more data than the room offered"},
    {ERROR_NO_MORE_ITEMS, "no more identifiers"},
    {ERROR_MR_MID_NOT_FOUND, "no words for the code"},
    {ERROR_OPERATION_ABORTED, "the target was detached during the request"},
    {ERROR_BADKEY, "no such registry key"},
    {ERROR_IO_DEVICE, "an I/O error on the device"},
    {ERROR_DEVICE_NOT_CONNECTED, "the device is not connected"},
};

}  // namespace

const char* ErrorCodeWords(DWORD code) {
  for (const CodeWords& entry : kCodeWords) {
    if (entry.code == code) return entry.words;
  }
  // No general phrase stands in here: the caller has to check for null.
  return nullptr;
}

}  // namespace platform
