/*
 * Rehearses a bring-up and reports what would stop it. RunDryCheck silences the trace, loads the
 * hive and lets ReadSettings fill the global cfg through ReadConfig; the rate, hand-off, port and
 * download checks read cfg, so they come after that and are skipped when the settings were
 * refused. The checks share one Findings, whose error count decides the exit status, while
 * warnings leave it alone. CheckFraming's line settings for the start rate go on to the download
 * report, which turns them into a transfer time.
 */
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
#include "bringup/sequence.h"
#include "config/transport_config.h"
#include "handoff/attach.h"
#include "driver/capture_setting.h"
#include "driver/line_settings.h"
#include "driver/quentral_device.h"
#include "driver/serial_port.h"
#include "platform/posix/ascii_case.h"
#include "platform/posix/hive.h"
#include "platform/posix/printable.h"
#include "platform/posix/seams.h"
#include "platform/win32.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace cli {
namespace {

constexpr char kRootKeyName[] = "HKEY_LOCAL_MACHINE\\";
// Each record goes out behind its one-byte H4 command indicator.
constexpr uint32_t kIndicatorBytes = 1;
// A value name this close to a known one (edits, without regard to case) is taken for a misspelling.
constexpr size_t kCloseMatchEdits = 2;
constexpr size_t kNameColumn = 20;  // where a setting's value starts in its line

// Writes the report and keeps the verdict: Error raises the count that RunDryCheck tests at the
// end, Warning prints without touching it. It holds a reference to the stream, which must outlive
// it.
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

using platform::Quoted;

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
  // The fault is what the hive error sink caught while the hive was loaded; it is empty when the
  // loader had no complaint.
  if (!fault.empty()) findings.Error(fault);
}

// --- The settings key ---------------------------------------------------------

struct SettingsRead {
  bool key_found = false;
  bool accepted = false;  // ReadConfig returned 1
};

// What the registry says of one value when ReadConfig's room is offered for it.
const char* ValueOrigin(HKEY key, const SettingShown& shown) {
  // The buffer is as large as the one ReadConfig offers, so data too long for a run gives
  // ERROR_MORE_DATA here too; a larger buffer would call such a value stored.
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

struct TypeName {
  DWORD type;
  const char* name;
};

const TypeName kTypeNames[] = {{REG_NONE, "REG_NONE"},     {REG_SZ, "REG_SZ"},         {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
                               {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"},   {REG_MULTI_SZ, "REG_MULTI_SZ"},
                               {REG_QWORD, "REG_QWORD"}};

std::string NameOfType(DWORD type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "type " + std::to_string(type);
}

// The stored data as the hive shows it: text quoted, anything else in hex.
std::string StoredData(DWORD type, const std::vector<BYTE>& data, DWORD size) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Registry text need not end in a zero byte, so strnlen stops at the first zero or at the
    // stored size, whichever comes first.
    return Quoted(std::string_view(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), size)));
  }
  std::string hex = "hex:";
  // Room for a comma, two hex digits and the terminator. The bytes 07 00 00 00 come out as
  // "hex:07,00,00,00".
  char byte[4];
  for (DWORD i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : ",%02x", data[i]);
    hex += byte;
  }
  return hex;
}

// The registry type of a value is never looked at by a run: a number stored
// as text is read by its bytes (PortNumber "7" is port 55). Says so.
void WarnWrongType(Findings& findings, HKEY key, const SettingShown& shown) {
  DWORD type = REG_NONE;
  std::vector<BYTE> data(shown.offered);
  DWORD size = shown.offered;
  // A value that is absent or too long is left out, as ShowSettings already marks it as a default.
  // On success size has changed from the room offered to the number of bytes stored.
  if (RegQueryValueExA(key, shown.name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return;
  // REG_BINARY passes for a number because its bytes are read just as a REG_DWORD's are. For text
  // REG_SZ alone passes, so REG_EXPAND_SZ earns the warning.
  const bool expected = shown.is_text ? type == REG_SZ : type == REG_DWORD || type == REG_BINARY;
  if (expected) return;
  const std::string read_as = shown.is_text ? "as the text " + Quoted(shown.text)
                                            : "as the number " + std::to_string(shown.number);
  findings.Warning(std::string(shown.name) + " is stored as " + NameOfType(type) + " " + StoredData(type, data, size) +
                   ", not as " + (shown.is_text ? "REG_SZ" : "REG_DWORD") + ": a run reads its " +
                   std::to_string(size) + " bytes " + read_as);
}

// Prints the settings as a table, then the type warnings in a second pass so that they don't break
// it up. When ReadConfig refused the settings, all_read is false and the setting at index 0 is the
// one still shown with its value.
void ShowSettings(Findings& findings, HKEY key, bool all_read) {
  SettingShown shown{};
  for (int index = 0; ShowSetting(index, &shown); ++index) {
    const bool read = all_read || index == 0;
    std::string line = "  " + std::string(shown.name);
    // Pads to column 20 but leaves at least one space after a long name: "  BaudRate" has 10
    // characters and gets 10 spaces, a line of 25 characters gets one.
    line.resize(std::max<size_t>(line.size() + 1, kNameColumn), ' ');
    findings.Line(line + (read ? ShownValue(shown) + " (" + ValueOrigin(key, shown) + ")" : "(not read)"));
  }
  for (int index = 0; ShowSetting(index, &shown); ++index) {
    if (all_read || index == 0) WarnWrongType(findings, key, shown);
  }
}

SettingsRead ReadSettings(Findings& findings) {
  SettingsRead read;
  // This comes first because it fills cfg, which the refusal message below and the later checks
  // read. The key is then opened separately, to tell an absent key from a refused Type.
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

// Counts the insertions, deletions and replacements that turn a into b, keeping a single row of
// the usual table. For "ab" and "b" the row starts as 0 1, becomes 1 1 after 'a' and 2 1 after
// 'b', so the distance is 1. Two swapped letters cost 2, which is still within kCloseMatchEdits.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, as it is the diagonal neighbour of the
      // next column.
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
      // The strict comparison keeps the earlier setting on a tie.
      if (edits < closest_edits) {
        // The pointer is used after further ShowSetting calls, so this relies on the names staying
        // valid and unchanged across them.
        closest = shown.name;
        closest_edits = edits;
      }
    }
    if (known) continue;
    const std::string name = value.name.empty() ? "the default value (@)" : "the value " + Quoted(value.name);
    // The distance starts at SIZE_MAX, so closest is not touched here unless the loop has set it.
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
  // Settings can be well formed for the driver and still be beyond a port; an empty answer means
  // that there is no such obstacle.
  if (const std::string unmade = driver::WhatNoPortMakes(*settings); !unmade.empty()) {
    findings.Error(refused + ": the port cannot make " + unmade);
    return std::nullopt;
  }
  return settings;
}

uint32_t RateOfRow(const UartRateCommand& row) { return HciLittleEndian32(row.bytes + UART_RATE_OFFSET); }

// SelectUartRateCommand falls back to row 0 for an unknown rate, so the row's own rate has to be
// compared: 250000 gets the 115200 row and has none of its own, while 115200 matches.
bool HasRow(uint32_t rate) { return RateOfRow(SelectUartRateCommand(rate)) == rate; }

// A final rate without a row sends the controller the first row's rate while
// the host moves to the final rate: the final check then always fails.
void CheckRateRow(Findings& findings) {
  const uint32_t rate = cfg.final_baud_rate;
  if (HasRow(rate)) return;
  std::string rows;
  for (const UartRateCommand& row : UartRateCommandTable) rows += (rows.empty() ? "" : ", ") + std::to_string(RateOfRow(row));
  // A rate written in decimal where the hive wants hexadecimal: dword:00921600 is 9573888.
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", rate);
  // Reads the hex digits as if they were decimal. 9573888 prints as "921600", which as a decimal
  // number has a row, so the hint offers dword:000e1000. Parsing stops at a letter, and a number
  // that then has no row gives no hint.
  const unsigned long long as_decimal = std::strtoull(hex, nullptr, 10);
  std::string hint;
  if (as_decimal <= UINT32_MAX && HasRow(static_cast<uint32_t>(as_decimal))) {
    char dword[16];
    std::snprintf(dword, sizeof(dword), "%08llx", as_decimal);
    hint = " (dword: is hexadecimal: " + std::to_string(as_decimal) + " is dword:" + dword + ")";
  }
  // A 32-bit rate prints as 1 to 8 hex digits, so the count of padding zeros cannot fall below 0;
  // "921600" becomes "00921600".
  findings.Error("BaudRate " + std::to_string(rate) + " (dword:" + std::string(8 - std::strlen(hex), '0') + hex +
                 ") has no row in the rate table (" + rows + "): a run sends the controller " +
                 std::to_string(RateOfRow(SelectUartRateCommand(rate))) + " while the host moves to " +
                 std::to_string(rate) + ", and its final check fails" + hint);
}

// The hand-off to the kernel (KRT61xAttach) takes only the framing its H4
// driver runs, as an H4 controller does; the device is the port's own finding.
void CheckHandOffFraming(Findings& findings) {
  std::string error;
  // Answers every port name with a placeholder device, so a port without a device file is reported
  // by CheckPort and not a second time here.
  const driver::PortResolver any_device = [](std::string_view) { return std::optional<std::string>("-"); };
  if (!handoff::MakeHandOffLink(cfg, any_device, &error)) {
    findings.Error("the hand-off to the kernel's Bluetooth stack (KRT61xAttach) refuses this link: " + error);
  }
}

// Resolves the port's name to a device and then tries to claim it. The answer holds for this
// moment: another process may take the port before a run does.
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
  const driver::PortRefusal refusal = driver::SerialPort::TryClaim(*device);
  if (refusal.err != 0) {
    // The device is named before the error, so the reader sees which file the name led to even
    // when the claim is refused.
    findings.Line("port: " + com_name + " is " + *device);
    const char* note = refusal.err == ENOTTY ? " (not a serial device)" : "";
    findings.Error("the port " + com_name + ": " + driver::PortFailureText(*device, refusal) + note);
    return;
  }
  findings.Line("port: " + com_name + " is " + *device + ", a serial device that a run could claim now (nobody else holds it)");
}

// --- The capture --------------------------------------------------------------

// The capture as a run would open it, judged as the run judges it; nothing is made.
void ReportCapture(Findings& findings) {
  const std::optional<std::string> path = driver::CapturePathFromSettings();
  if (!path) {
    findings.Line("capture: off");
    return;
  }
  const driver::CaptureFile capture = driver::OpenCaptureFile(*path, driver::CaptureIntent::kForesee);
  // A refusal is a warning and not an error because a run carries on without its capture.
  if (!capture.refusal.empty()) {
    findings.Warning("the capture " + *path + " cannot be used: " + capture.refusal + "; a run goes on without it");
    return;
  }
  findings.Line("capture: " + *path + (capture.exists ? " (exists: a run empties it)" : " (a run creates it)"));
}

// --- The download file --------------------------------------------------------

// Why the named file cannot be used as a run would use it, or "" when it can.
std::string FileFault(const char* path) {
  // A device or a pipe has no size to go by: said as what it is.
  struct stat info {};
  // A directory or a failed stat falls through to ExamineDownloadFile, which words the reason
  // itself.
  if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return "not a regular file";
  char reason[DOWNLOAD_REASON_ROOM];
  // The reason is filled in for a file that cannot be used, not for an empty path, so callers must
  // rule out an empty path first, as ReportDownloadFile does.
  return ExamineDownloadFile(path, reason) == DOWNLOAD_FILE_LOADED ? "" : reason;
}

// Gives the text for the transfer time, or nothing when the start rate's framing was refused. At
// 10 bits per character, 11520 bytes at 115200 bit/s take 1.000 s. The cast to double keeps the
// product from wrapping and the fraction from being lost.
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
  // Counting expects a well-formed block, so FindMalformedRecord must have passed it before this
  // is called.
  CountDownloadRecords(block, size, &count);
  // sent_bytes leaves out the H4 indicators, so one byte per sent record is added below: 3 records
  // of 300 bytes together make 303 on the wire.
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
  // The flag is tested before the name itself, so that a name over the limit is reported as such
  // and not as an absent file or an empty setting.
  if (download_file_name_too_long) {
    findings.Error("DownloadFileName is longer than " + std::to_string(DOWNLOAD_FILE_NAME_MAX) +
                   " characters: a run fails its download (\"The download file's name (DownloadFileName) is longer "
                   "than " + std::to_string(DOWNLOAD_FILE_NAME_MAX) + " characters: the download fails\")");
    return;
  }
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
  // The file was examined a moment ago but can change in between, so the load's own result still
  // counts. On success the block belongs to this function, and both outcomes of the format check
  // below reach the free.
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
  // The sink must be in place before LoadMachineHive, or the loader's complaint is lost. It holds
  // a reference to the local hive_fault, so it has to be removed before this function returns.
  platform::SetHiveErrorSink([&hive_fault](std::string_view line) {
    // Drops trailing newlines. For a line of nothing else find_last_not_of gives npos, and npos +
    // 1 wraps to 0, which leaves an empty text. A later line replaces an earlier one.
    hive_fault.assign(line.substr(0, line.find_last_not_of('\n') + 1));
  });
  const std::shared_ptr<const platform::Hive> hive = platform::LoadMachineHive();
  CheckHiveFile(findings, hive_fault);
  const SettingsRead read = ReadSettings(findings);
  if (hive) WarnUnknownValues(findings, *hive);
  if (read.accepted) {
    // The start rate's settings are kept because the download goes out at that rate; the final
    // rate is checked for its errors alone.
    const std::optional<driver::LineSettings> start_line = CheckFraming(findings, cfg.start_baud_rate, "start");
    CheckFraming(findings, cfg.final_baud_rate, "final");
    CheckRateRow(findings);
    CheckHandOffFraming(findings);
    CheckPort(findings);
    ReportDownloadFile(findings, start_line);
  }
  ReportCapture(findings);  // a run opens it whatever its settings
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
