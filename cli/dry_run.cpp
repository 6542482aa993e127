#include "cli/dry_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bringup/download.h"
#include "config/transport_config.h"
#include "driver/line_settings.h"
#include "driver/quentral_device.h"
#include "driver/serial_port.h"
#include "platform/posix/ascii_case.h"
#include "platform/posix/hive.h"
#include "platform/posix/printable.h"
#include "platform/posix/seams.h"
#include "platform/win32.h"
#include "transport/client.h"

namespace cli {
namespace {

constexpr char kRootKeyName[] = "HKEY_LOCAL_MACHINE\\";
// Each record goes out behind its one-byte H4 command indicator.
constexpr uint32_t kIndicatorBytes = 1;
// A value name this close to a known one (edits, without regard to case) is taken for a misspelling.
constexpr size_t kCloseMatchEdits = 2;
constexpr size_t kNameColumn = 20;  // where a setting's value starts in its line

class Findings {
 public:
  explicit Findings(std::ostream& out) : out_(out) {}
  // Names and paths come from the hive: what a terminal would obey is shown escaped.
  void Line(const std::string& text) { out_ << platform::Printable(text) << '\n'; }
  void Warning(const std::string& text) { Line("warning: " + text); }
  void Error(const std::string& text) {
    Line("error: " + text);
    ++errors_;
  }
  int errors() const { return errors_; }

 private:
  std::ostream& out_;
  int errors_ = 0;
};

std::string Quoted(std::string_view text) {
  std::string quoted;  // appended in place: GCC 12 at -O3 warns on "\"" + text (-Wrestrict)
  quoted.reserve(text.size() + 2);
  return quoted.append(1, '"').append(text).append(1, '"');
}

// --- The hive file ------------------------------------------------------------

// Names the file and says whether it exists; a file that cannot be used is an error.
void CheckHiveFile(Findings& findings, const std::string& fault) {
  const std::string path = platform::MachineHivePath();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    findings.Line("hive: " + path + " (" + std::strerror(errno) + ")");
    findings.Error("the hive " + path + " does not exist: a run finds no settings and fails (\"Failed to read config\")");
    return;
  }
  findings.Line("hive: " + path + " (exists)");
  if (!fault.empty()) findings.Error(fault);
}

// --- The settings key ---------------------------------------------------------

struct SettingsRead {
  bool key_found = false;
  bool accepted = false;  // ReadConfig returned 1
};

// What the registry says of one value when ReadConfig's room is offered for it.
const char* ValueOrigin(HKEY key, const SettingShown& shown) {
  std::vector<BYTE> room(shown.offered);
  DWORD size = shown.offered;
  switch (RegQueryValueExA(key, shown.name, nullptr, nullptr, room.data(), &size)) {
    case ERROR_SUCCESS: return "stored";
    case ERROR_MORE_DATA: return "default: the stored data is too long and counts as missing";
    default: return "default";
  }
}

std::string ShownValue(const SettingShown& shown) {
  return shown.is_text ? Quoted(shown.text) : std::to_string(shown.number);
}

void ShowSettings(Findings& findings, HKEY key, bool all_read) {
  SettingShown shown{};
  for (int index = 0; ShowSetting(index, &shown); ++index) {
    const bool read = all_read || index == 0;
    std::string line = "  " + std::string(shown.name);
    line.resize(std::max<size_t>(line.size() + 1, kNameColumn), ' ');
    findings.Line(line + (read ? ShownValue(shown) + " (" + ValueOrigin(key, shown) + ")" : "(not read)"));
  }
}

SettingsRead ReadSettings(Findings& findings) {
  SettingsRead read;
  read.accepted = ReadConfig() == 1;
  HKEY key = nullptr;
  read.key_found = RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH, 0, KEY_READ, &key) == ERROR_SUCCESS;
  const std::string key_name = std::string(kRootKeyName) + SETTINGS_KEY_PATH;
  if (!read.key_found) {
    findings.Error("the settings key " + key_name + " is not in the hive: a run fails (\"Failed to read config\")");
    return read;
  }
  findings.Line("settings: " + key_name);
  ShowSettings(findings, key, read.accepted);
  RegCloseKey(key);
  if (!read.accepted) {
    findings.Error("Type " + std::to_string(cfg.dev_type) +
                   ": only 0 (UART) is accepted; a run fails (\"Failed to read config\")");
  }
  return read;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = platform::FoldChar(a[i - 1]) == platform::FoldChar(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Values of the settings key that a run never reads, each with the known name it is closest to.
void WarnUnknownValues(Findings& findings, const platform::Hive& hive) {
  const platform::HiveKey* key = hive.FindKey(SETTINGS_KEY_PATH);
  if (key == nullptr) return;
  for (const platform::HiveValue& value : key->values()) {
    const char* closest = nullptr;
    size_t closest_edits = SIZE_MAX;
    bool known = false;
    SettingShown shown{};
    for (int index = 0; ShowSetting(index, &shown); ++index) {
      known = known || platform::EqualsFolded(value.name, shown.name);
      const size_t edits = EditDistance(value.name, shown.name);
      if (edits < closest_edits) {
        closest = shown.name;
        closest_edits = edits;
      }
    }
    if (known) continue;
    const std::string name = value.name.empty() ? "the default value (@)" : "the value " + Quoted(value.name);
    const std::string hint = closest_edits <= kCloseMatchEdits ? " (did you mean " + Quoted(closest) + "?)" : "";
    findings.Warning(name + " in the settings key is not a setting and is not read" + hint);
  }
}

// --- The port -----------------------------------------------------------------

std::optional<driver::LineSettings> CheckFraming(Findings& findings, uint32_t rate, const char* which) {
  TransportConfig attach = cfg;
  attach.baud_rate = rate;
  const TargetDescriptor descriptor = TargetDescriptorFor(attach);
  const std::optional<driver::LineSettings> settings = driver::LineSettingsFrom(descriptor);
  const std::string refused = std::string("the driver refuses an attach at the ") + which + " rate " +
                              std::to_string(rate) + " with " + driver::FramingCodesText(descriptor);
  if (!settings) {
    findings.Error(refused + " (rates above 0, 5 to 8 data bits, parity 0 to 4, stop bits 0 to 2)");
    return settings;
  }
  if (const std::string unmade = driver::WhatNoPortMakes(*settings); !unmade.empty()) {
    findings.Error(refused + ": the port cannot make " + unmade);
    return std::nullopt;
  }
  return settings;
}

void CheckPort(Findings& findings) {
  TransportConfig attach = cfg;
  attach.baud_rate = cfg.start_baud_rate;
  const TargetDescriptor descriptor = TargetDescriptorFor(attach);
  const std::string com_name = descriptor.port_name;
  const std::optional<std::string> device = driver::ResolvePortFromHive(com_name);
  if (!device) {
    findings.Error(driver::NoDeviceFileText(com_name));
    return;
  }
  const char* step = nullptr;
  const int err = driver::SerialPort::TryClaim(*device, &step);
  if (err != 0) {
    findings.Line("port: " + com_name + " is " + *device);
    const char* note = err == ENOTTY ? " (not a serial device)" : "";
    findings.Error("the port " + com_name + ": " + driver::PortFailureText(*device, step, err) + note);
    return;
  }
  findings.Line("port: " + com_name + " is " + *device + ", a serial device that can be opened and is free");
}

// --- The download file --------------------------------------------------------

// Why the named file cannot be used as a run would use it, or "" when it can.
std::string FileFault(const char* path) {
  // A device or a pipe has no size to go by: said as what it is.
  struct stat info {};
  if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return "not a regular file";
  char reason[DOWNLOAD_REASON_ROOM];
  return ExamineDownloadFile(path, reason) == DOWNLOAD_FILE_LOADED ? "" : reason;
}

std::string WireTime(uint32_t bytes, const std::optional<driver::LineSettings>& line) {
  if (!line) return "";
  const double seconds = static_cast<double>(bytes) * driver::BitsPerCharacter(*line) / line->rate;
  char text[128];
  std::snprintf(text, sizeof(text), "; %u bytes on the wire, %.3f s at %u bit/s", bytes, seconds, line->rate);
  return text;
}

void DescribeRecords(Findings& findings, const uint8_t* block, uint32_t size,
                     const std::optional<driver::LineSettings>& start_line) {
  DownloadRecordCount count{};
  CountDownloadRecords(block, size, &count);
  const uint32_t sent = count.write_records + count.launch_records;
  findings.Line("download file: " + std::string(cfg.download_file_name) + ", " + std::to_string(size) +
                " bytes, well formed: " + std::to_string(count.write_records) + " HCI_VS_WriteRAM and " +
                std::to_string(count.launch_records) + " HCI_VS_LaunchRAM records sent, " +
                std::to_string(count.skipped_records) + " others skipped" +
                WireTime(count.sent_bytes + sent * kIndicatorBytes, start_line));
  if (count.launch_records == 0) findings.Warning("the download file has no HCI_VS_LaunchRAM record");
}

void ReportDownloadFile(Findings& findings, const std::optional<driver::LineSettings>& start_line) {
  const char* path = cfg.download_file_name;
  if (path[0] == '\0') {
    findings.Warning("no download file is named (DownloadFileName): a run downloads nothing");
    return;
  }
  const std::string fault = FileFault(path);
  if (!fault.empty()) {
    findings.Error("the download file " + std::string(path) + " cannot be used: " + fault);
    return;
  }
  uint8_t* block = nullptr;
  uint32_t size = 0;
  if (LoadDownloadFile(&block, &size) != DOWNLOAD_FILE_LOADED) {
    findings.Error("the download file " + std::string(path) + " cannot be read whole");
    return;
  }
  const int64_t bad = FindMalformedRecord(block, size);
  if (bad >= 0) {
    findings.Error("the download file " + std::string(path) + " is malformed: the record at offset " +
                   std::to_string(bad) + " breaks the format");
  } else {
    DescribeRecords(findings, block, size, start_line);
  }
  std::free(block);
}

}  // namespace

int RunDryCheck(std::ostream& out) {
  Findings findings(out);
  // The reading traces as a run does; the dry run says it in its own words.
  platform::SetDebugOutputSink([](std::string_view) {});
  std::string hive_fault;
  platform::SetHiveErrorSink([&hive_fault](std::string_view line) {
    hive_fault.assign(line.substr(0, line.find_last_not_of('\n') + 1));
  });
  const std::shared_ptr<const platform::Hive> hive = platform::LoadMachineHive();
  CheckHiveFile(findings, hive_fault);
  const SettingsRead read = ReadSettings(findings);
  if (hive) WarnUnknownValues(findings, *hive);
  if (read.accepted) {
    const std::optional<driver::LineSettings> start_line = CheckFraming(findings, cfg.start_baud_rate, "start");
    CheckFraming(findings, cfg.final_baud_rate, "final");
    CheckPort(findings);
    ReportDownloadFile(findings, start_line);
  }
  platform::SetHiveErrorSink(nullptr);
  platform::SetDebugOutputSink(nullptr);
  if (findings.errors() == 0) {
    findings.Line("a run can proceed");
    return 0;
  }
  findings.Line("a run cannot proceed: " + std::to_string(findings.errors()) + " error(s)");
  return 1;
}

}  // namespace cli
