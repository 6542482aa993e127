// Registry services. The hive file comes later; until then there is no key.
#include "win32_api.h"

LSTATUS WINAPI RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY phkResult) {
  if (phkResult) *phkResult = nullptr;
  return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}

LSTATUS WINAPI RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
  return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
}

LSTATUS WINAPI RegCloseKey(HKEY) { return static_cast<LSTATUS>(ERROR_INVALID_HANDLE); }
