#include "bringup/download.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trace/debug_trace.h"
#include "config/transport_config.h"
#include "platform/win32.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace {

const uint8_t kMinidriverCommand[HCI_COMMAND_HEADER_SIZE] = {HCI_OP_DOWNLOAD_MINIDRIVER & 0xFF,
                                                             HCI_OP_DOWNLOAD_MINIDRIVER >> 8, 0x00};
const uint32_t kReplyTimeoutMs = 2000;
const DWORD kPauseAfterMinidriverMs = 5000;
const DWORD kPauseAroundDetachMs = 100;
// A launch record's parameters begin with the 32-bit address it starts at.
const uint32_t kLaunchAddressSize = 4;
const int64_t kWellFormed = -1;

uint16_t RecordOpcode(const uint8_t* record) { return static_cast<uint16_t>(record[0] | record[1] << 8); }
uint32_t RecordLength(const uint8_t* record) { return HCI_COMMAND_HEADER_SIZE + record[2]; }

// Sends the minidriver command and judges its reply. Returns 1 to go on.
int EnterDownloadMode() {
  if (!SendCommandPacket(target_id, kMinidriverCommand, sizeof(kMinidriverCommand))) {
    DebugTrace("HCI_DOWNLOAD_MINIDRIVER could not be sent, exiting");
    return 0;
  }
  Sleep(kPauseAfterMinidriverMs);

  uint8_t reply[HCI_COMMAND_COMPLETE_SIZE];
  memset(reply, 0, sizeof(reply));
  const int n = GetHCIEvent(target_id, reply, sizeof(reply), kReplyTimeoutMs);
  const uint8_t status = reply[HCI_COMMAND_COMPLETE_STATUS_OFFSET];
  if (n != 0) {
    DebugTrace("GetHCIEvent() bytes_read=%d", n);
    if (n < HCI_COMMAND_COMPLETE_SIZE || reply[0] != HCI_EV_COMMAND_COMPLETE || status != HCI_STATUS_SUCCESS) {
      DebugTrace("Download command failed %d %x %x", n, reply[0], status);
      return 0;
    }
  } else {
    // A controller that does not answer may still have entered download mode.
    DebugTrace("Timeout wiating for Download command complete %x %x", reply[0], status);
  }
  DebugTrace("HCI_DOWNLOAD_MINIDRIVER command was successfu");
  return 1;
}

// Sends the write and launch records in file order; the block is well formed.
// A record the driver refuses ends the walk: a controller left with part of its
// image must not go on to be reported configured. Returns 1 when all were taken.
int SendRecords(const uint8_t* block, uint32_t size) {
  int index = 0;
  for (uint32_t offset = 0; offset < size; offset += RecordLength(block + offset), ++index) {
    const uint8_t* record = block + offset;
    const uint16_t opcode = RecordOpcode(record);
    switch (opcode) {
      case HCI_OP_VS_WRITE_RAM:
        DebugTrace("HCI_VS_WriteRAM(paramLen=%d)", record[2]);
        break;
      case HCI_OP_VS_LAUNCH_RAM:
        DebugTrace("HCI_VS_LaunchRAM(address=0x%04x", HciLittleEndian32(record + HCI_COMMAND_HEADER_SIZE));
        break;
      default:
        continue;  // other records are not for the controller
    }
    if (!SendCommandPacket(target_id, record, RecordLength(record))) {
      const DWORD error = GetLastError();
      DebugTrace("The driver refused download record #%d (opcode %04x), error %d: the download stops", index,
                 opcode, static_cast<int32_t>(error));
      return 0;
    }
  }
  return 1;
}

}  // namespace

int64_t FindMalformedRecord(const uint8_t* block, uint32_t size) {
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t left = size - offset;
    if (left < HCI_COMMAND_HEADER_SIZE) return offset;
    const uint8_t* record = block + offset;
    if (left < RecordLength(record)) return offset;
    if (RecordOpcode(record) == HCI_OP_VS_LAUNCH_RAM && record[2] < kLaunchAddressSize) return offset;
    offset += RecordLength(record);
  }
  return kWellFormed;
}

void CountDownloadRecords(const uint8_t* block, uint32_t size, DownloadRecordCount* count) {
  memset(count, 0, sizeof(*count));
  for (uint32_t offset = 0; offset < size; offset += RecordLength(block + offset)) {
    const uint8_t* record = block + offset;
    switch (RecordOpcode(record)) {
      case HCI_OP_VS_WRITE_RAM: ++count->write_records; break;
      case HCI_OP_VS_LAUNCH_RAM: ++count->launch_records; break;
      default: ++count->skipped_records; continue;
    }
    count->sent_bytes += RecordLength(record);
  }
}

int32_t QueryFileSize(const char* path) {
  if (path == nullptr) return FILE_SIZE_UNKNOWN;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return FILE_SIZE_UNKNOWN;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FILE_SIZE_DIRECTORY;
  if (data.nFileSizeHigh != 0 || data.nFileSizeLow > DOWNLOAD_FILE_SIZE_MAX) return FILE_SIZE_TOO_LARGE;
  return static_cast<int32_t>(data.nFileSizeLow);
}

namespace {

// The system's words for the error `code`, without the line end they come with.
void SystemWords(DWORD code, char* reason) {
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 reason, DOWNLOAD_REASON_ROOM, nullptr);
  if (n == 0) {
    snprintf(reason, DOWNLOAD_REASON_ROOM, "error %d", static_cast<int32_t>(code));
    return;
  }
  for (size_t end = strlen(reason); end > 0 && (reason[end - 1] == '\r' || reason[end - 1] == '\n'); --end) {
    reason[end - 1] = '\0';
  }
}

// Why the size query found nothing to send; `error` is its last error.
void NoSizeReason(int32_t size, DWORD error, char* reason) {
  switch (size) {
    case FILE_SIZE_UNKNOWN: SystemWords(error, reason); break;
    case FILE_SIZE_DIRECTORY: snprintf(reason, DOWNLOAD_REASON_ROOM, "%s", strerror(EISDIR)); break;
    case FILE_SIZE_TOO_LARGE:
      snprintf(reason, DOWNLOAD_REASON_ROOM, "larger than %d bytes", static_cast<int32_t>(DOWNLOAD_FILE_SIZE_MAX));
      break;
    default: snprintf(reason, DOWNLOAD_REASON_ROOM, "the file is empty"); break;
  }
}

// Takes the size by `size_path` and opens `open_path`. DOWNLOAD_FILE_LOADED
// with *file open and *size positive; otherwise `reason` says why, or is empty
// when no name was given.
int OpenDownloadFile(const char* size_path, const char* open_path, FILE** file, int32_t* size, char* reason) {
  reason[0] = '\0';
  const int32_t n = QueryFileSize(size_path);
  const DWORD error = GetLastError();
  if (n <= 0) {
    if (size_path != nullptr && size_path[0] != '\0') NoSizeReason(n, error, reason);
    return n == FILE_SIZE_TOO_LARGE ? DOWNLOAD_FILE_FAILED : DOWNLOAD_FILE_NONE;
  }
  FILE* opened = OpenFileToRead(open_path, reason, DOWNLOAD_REASON_ROOM);
  if (opened == nullptr) return DOWNLOAD_FILE_NONE;
  *file = opened;
  *size = n;
  return DOWNLOAD_FILE_LOADED;
}

}  // namespace

int ExamineDownloadFile(const char* path, char* reason) {
  FILE* file = nullptr;
  int32_t size = 0;
  const int result = OpenDownloadFile(path, path, &file, &size, reason);
  if (file != nullptr) fclose(file);
  return result;
}

int LoadDownloadFile(uint8_t** block, uint32_t* size) {
  FILE* file = nullptr;
  int32_t n = 0;
  char reason[DOWNLOAD_REASON_ROOM];
  const int opened = OpenDownloadFile(size_probe_path, cfg.download_file_name, &file, &n, reason);
  if (opened == DOWNLOAD_FILE_FAILED) {
    DebugTrace("The download file %s is %s", size_probe_path, reason);
    return DOWNLOAD_FILE_FAILED;
  }
  if (opened == DOWNLOAD_FILE_NONE) {
    // A hive may name an optional file: the run goes on, but says why nothing is sent.
    if (reason[0] != '\0') {
      DebugTrace("The download file %s cannot be used (%s): nothing is downloaded", size_probe_path, reason);
    }
    return DOWNLOAD_FILE_NONE;
  }

  uint8_t* data = static_cast<uint8_t*>(malloc(static_cast<size_t>(n)));
  if (data == nullptr) {
    fclose(file);
    DebugTrace("Cannot allocate %d bytes for the download file", n);
    return DOWNLOAD_FILE_FAILED;
  }
  const size_t read = fread(data, 1, static_cast<size_t>(n), file);
  fclose(file);
  if (read != static_cast<size_t>(n)) {
    free(data);
    DebugTrace("Read %d of %d bytes of the download file", static_cast<int32_t>(read), n);
    return DOWNLOAD_FILE_FAILED;
  }
  *block = data;
  *size = static_cast<uint32_t>(n);
  return DOWNLOAD_FILE_LOADED;
}

int DownloadConfigData() {
  if (!EnterDownloadMode()) return 0;

  Sleep(kPauseAroundDetachMs);
  RemoveTarget(target_id);
  Sleep(kPauseAroundDetachMs);
  cfg.baud_rate = cfg.start_baud_rate;
  if (!AddTarget(cfg, &target_id)) return 0;

  DebugTrace("Downloading config data using HCI_VS_WriteRAM commands");
  uint8_t* block = nullptr;
  uint32_t size = 0;
  const int loaded = LoadDownloadFile(&block, &size);
  if (loaded != DOWNLOAD_FILE_LOADED) return loaded == DOWNLOAD_FILE_NONE ? 1 : 0;

  const int64_t bad = FindMalformedRecord(block, size);
  if (bad != kWellFormed) {
    free(block);
    DebugTrace("Malformed download file: the record at offset %d breaks the format, nothing sent",
               static_cast<int32_t>(bad));
    return 0;
  }
  const int sent = SendRecords(block, size);
  free(block);
  return sent;
}
