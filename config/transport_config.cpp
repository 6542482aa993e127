#include "config/transport_config.h"

#include <string.h>

#include "trace/debug_trace.h"
#include "platform/win32.h"

TransportConfig cfg;
char size_probe_path[DOWNLOAD_FILE_NAME_ROOM];
int download_file_name_too_long;

namespace {

const char kSettingsKey[] = SETTINGS_KEY_PATH;
const char kTypeValue[] = "Type";
const char kDownloadFileNameValue[] = DOWNLOAD_FILE_NAME_VALUE;
// The name queries offer one byte less than the room, so the last byte stays 0.
const DWORD kNameOffered = DOWNLOAD_FILE_NAME_ROOM - 1;
// A number is read as a REG_DWORD: four bytes, least significant first.
const DWORD kNumberOffered = sizeof(uint32_t);
const uint32_t kDefaultRate = 115200;

// Reads a number value of up to four bytes, zero-extended. Returns 0 when the
// value is missing or larger than four bytes.
int QueryNumber(HKEY key, LPCSTR name, uint32_t* value) {
  BYTE data[kNumberOffered] = {0, 0, 0, 0};
  DWORD size = sizeof(data);
  if (RegQueryValueExA(key, name, nullptr, nullptr, data, &size) != ERROR_SUCCESS) return 0;
  *value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return 1;
}

// Reads the download file name into `room`; a missing or oversized name leaves
// it empty. Returns 1 when the stored name does not fit.
int QueryName(HKEY key, char* room) {
  memset(room, 0, DOWNLOAD_FILE_NAME_ROOM);
  DWORD type = REG_NONE;
  DWORD size = kNameOffered;
  const LONG result =
      RegQueryValueExA(key, kDownloadFileNameValue, nullptr, &type, reinterpret_cast<LPBYTE>(room), &size);
  if (result != ERROR_SUCCESS) memset(room, 0, DOWNLOAD_FILE_NAME_ROOM);
  return result == ERROR_MORE_DATA;
}

struct NumberSetting {
  LPCSTR name;
  uint32_t missing;  // the value taken when the registry has none that fits
  void (*store)(uint32_t value);
  uint32_t (*load)();
};

// In the order in which they are queried, after Type.
const NumberSetting kNumberSettings[] = {
    {"PortNumber", 255, [](uint32_t v) { cfg.port_number = LowByte(v); }, [] { return uint32_t{cfg.port_number}; }},
    {"BaudRate", kDefaultRate, [](uint32_t v) { cfg.final_baud_rate = v; }, [] { return cfg.final_baud_rate; }},
    {"StartBaudRate", kDefaultRate, [](uint32_t v) { cfg.start_baud_rate = v; }, [] { return cfg.start_baud_rate; }},
    {"UseFlowControl", 0, [](uint32_t v) { cfg.use_flow_control = LowByte(v); }, [] { return cfg.use_flow_control; }},
    {"StopBits", 0, [](uint32_t v) { cfg.stop_bits = LowByte(v); }, [] { return uint32_t{cfg.stop_bits}; }},
    {"Parity", 0, [](uint32_t v) { cfg.parity = LowByte(v); }, [] { return uint32_t{cfg.parity}; }},
    {"ByteSize", 8, [](uint32_t v) { cfg.byte_size = LowByte(v); }, [] { return uint32_t{cfg.byte_size}; }},
};
const int kNumberSettingCount = sizeof(kNumberSettings) / sizeof(kNumberSettings[0]);

}  // namespace

int ShowSetting(int index, SettingShown* shown) {
  if (index < 0 || index > kNumberSettingCount + 1) return 0;
  shown->is_text = index == kNumberSettingCount + 1;
  shown->text = shown->is_text ? cfg.download_file_name : nullptr;
  if (index == 0) {
    shown->name = kTypeValue;
    shown->number = cfg.dev_type;
  } else if (!shown->is_text) {
    shown->name = kNumberSettings[index - 1].name;
    shown->number = kNumberSettings[index - 1].load();
  } else {
    shown->name = kDownloadFileNameValue;
    shown->number = 0;
  }
  shown->offered = shown->is_text ? kNameOffered : kNumberOffered;
  return 1;
}

int ReadConfig() {
  HKEY key = nullptr;
  download_file_name_too_long = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;

  uint32_t value = 0;
  if (QueryNumber(key, kTypeValue, &value)) cfg.dev_type = LowByte(value);
  DebugTrace("cfg.dev_type %d", cfg.dev_type);
  if (cfg.dev_type != 0) {
    RegCloseKey(key);
    return 0;
  }

  for (const NumberSetting& setting : kNumberSettings) {
    value = setting.missing;
    QueryNumber(key, setting.name, &value);
    setting.store(value);
  }
  DebugTrace("Final baud #%d", static_cast<int32_t>(cfg.final_baud_rate));

  download_file_name_too_long = QueryName(key, cfg.download_file_name);
  QueryName(key, size_probe_path);
  RegCloseKey(key);
  return 1;
}
