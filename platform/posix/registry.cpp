// Registry services over the hive file, read-only, on the run's one reading of
// it; an opened key keeps the contents it was opened on.
#include <cstring>
#include <map>
#include <mutex>

#include "hive.h"

namespace platform {
namespace {

// Opened keys are small multiples of four, like handles, never a root key.
constexpr uintptr_t kFirstKey = 0x1000;
constexpr uintptr_t kKeyStep = 4;

struct OpenKey {
  std::shared_ptr<const Hive> hive;
  const HiveKey* key = nullptr;
};

struct OpenKeys {
  std::mutex mutex;
  std::map<uintptr_t, OpenKey> keys;
  uintptr_t next = kFirstKey;
};

OpenKeys& open_keys() {
  static OpenKeys table;
  return table;
}

// What `handle` names: the root reads the hive file, an opened key its own.
bool Resolve(HKEY handle, OpenKey* out) {
  if (handle == HKEY_LOCAL_MACHINE) {
    out->hive = LoadMachineHive();
    out->key = &out->hive->root();
    return true;
  }
  OpenKeys& table = open_keys();
  std::lock_guard lock(table.mutex);
  auto it = table.keys.find(reinterpret_cast<uintptr_t>(handle));
  if (it == table.keys.end()) return false;
  *out = it->second;
  return true;
}

HKEY Register(OpenKey key) {
  OpenKeys& table = open_keys();
  std::lock_guard lock(table.mutex);
  const uintptr_t id = table.next;
  table.next += kKeyStep;
  table.keys.emplace(id, std::move(key));
  return reinterpret_cast<HKEY>(id);
}

// `sub` as a path below its base; a trailing backslash is allowed, as on Windows.
std::string_view SubkeyPath(LPCSTR sub) {
  std::string_view below = sub != nullptr ? sub : "";
  if (below.ends_with('\\')) below.remove_suffix(1);
  return below;
}

LSTATUS Status(DWORD code) { return static_cast<LSTATUS>(code); }

}  // namespace
}  // namespace platform

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  using namespace platform;
  if (phkResult == nullptr) return Status(ERROR_INVALID_PARAMETER);
  *phkResult = nullptr;
  OpenKey base;
  if (!Resolve(hKey, &base)) return Status(ERROR_INVALID_HANDLE);
  const HiveKey* key = base.key->FindSubkey(SubkeyPath(lpSubKey));
  if (key == nullptr) return Status(ERROR_FILE_NOT_FOUND);
  *phkResult = Register({base.hive, key});
  return Status(ERROR_SUCCESS);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  using namespace platform;
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return Status(ERROR_INVALID_PARAMETER);
  OpenKey open;
  if (!Resolve(hKey, &open)) return Status(ERROR_INVALID_HANDLE);
  const HiveValue* value = open.key->FindValue(lpValueName != nullptr ? lpValueName : "");
  if (value == nullptr) return Status(ERROR_FILE_NOT_FOUND);

  const DWORD stored = static_cast<DWORD>(value->data.size());
  if (lpType != nullptr) *lpType = value->type;
  if (lpData != nullptr && *lpcbData < stored) {
    *lpcbData = stored;
    return Status(ERROR_MORE_DATA);
  }
  if (lpData != nullptr && stored != 0) std::memcpy(lpData, value->data.data(), stored);
  if (lpcbData != nullptr) *lpcbData = stored;
  return Status(ERROR_SUCCESS);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  using namespace platform;
  if (hKey == HKEY_LOCAL_MACHINE) return Status(ERROR_SUCCESS);
  OpenKeys& table = open_keys();
  std::lock_guard lock(table.mutex);
  return Status(table.keys.erase(reinterpret_cast<uintptr_t>(hKey)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}
