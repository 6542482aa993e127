#include "bringup/download.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trace/debug_trace.h"
#include "trace/error_text.h"
#include "config/transport_config.h"
#include "platform/win32.h"
#include "transport/client.h"
#include "transport/hci.h"

DWORD download_answers_waited_ms;

namespace {

const uint8_t kMinidriverCommand[HCI_COMMAND_HEADER_SIZE] = {HCI_OP_DOWNLOAD_MINIDRIVER & 0xFF,
                                                             HCI_OP_DOWNLOAD_MINIDRIVER >> 8, 0x00};
const uint32_t kReplyTimeoutMs = 2000;
const DWORD kPauseAfterMinidriverMs = 5000;
const DWORD kPauseAroundDetachMs = 100;
// A launch record's parameters begin with the 32-bit address it starts at.
const uint32_t kLaunchAddressSize = 4;
const int64_t kWellFormed = -1;
const DWORD kAnswersBoundMs = DOWNLOAD_ANSWERS_BOUND_MS;
// The answers in are taken after the first record and then after every 32nd:
// a look that finds none costs the driver a round of its reader, and the
// driver's queue (1024 events) never fills between two looks.
const uint32_t kAnswerLookEvery = 32;
// A record goes out behind its one-byte H4 command indicator.
const uint64_t kIndicatorBytes = 1;
const uint8_t kTwoStopBits = 2;  // the Win32 code; 1.5 counts as one
const uint64_t kMillisPerSecond = 1000;

uint16_t RecordOpcode(const uint8_t* record) { return static_cast<uint16_t>(record[0] | record[1] << 8); }
uint32_t RecordLength(const uint8_t* record) { return HCI_COMMAND_HEADER_SIZE + record[2]; }

// Sends the minidriver command and judges its reply. Returns 1 to go on.
int EnterDownloadMode() {
  if (!SendCommandPacket(target_id, kMinidriverCommand, sizeof(kMinidriverCommand))) {
    TraceRefusal("HCI_DOWNLOAD_MINIDRIVER");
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

// Where the stream stands: records sent and the answers the controller has
// given them so far, which come in the order of the records.
struct Stream {
  const uint8_t* block;
  uint32_t size;
  uint32_t sent;
  uint32_t answered;
};

// The `nth` record sent: its place in the file and its opcode, for the line
// that names it.
void FindSent(const Stream& stream, uint32_t nth, int* index, uint16_t* opcode) {
  uint32_t seen = 0;
  *index = 0;
  for (uint32_t offset = 0; offset < stream.size; offset += RecordLength(stream.block + offset), ++*index) {
    *opcode = RecordOpcode(stream.block + offset);
    if ((*opcode == HCI_OP_VS_WRITE_RAM || *opcode == HCI_OP_VS_LAUNCH_RAM) && seen++ == nth) return;
  }
}

// Whether `event` is the controller's word on a download record: a Command
// Complete for one, or a Command Status that refuses one. Sets *status.
int IsRecordAnswer(const uint8_t* event, int n, uint8_t* status) {
  uint16_t opcode = 0;
  if (n >= HCI_COMMAND_COMPLETE_SIZE && event[0] == HCI_EV_COMMAND_COMPLETE) {
    opcode = static_cast<uint16_t>(event[HCI_COMMAND_COMPLETE_OPCODE_OFFSET] |
                                   event[HCI_COMMAND_COMPLETE_OPCODE_OFFSET + 1] << 8);
    *status = event[HCI_COMMAND_COMPLETE_STATUS_OFFSET];
  } else if (n >= HCI_COMMAND_STATUS_SIZE && event[0] == HCI_EV_COMMAND_STATUS &&
             event[HCI_COMMAND_STATUS_STATUS_OFFSET] != HCI_STATUS_SUCCESS) {
    opcode = static_cast<uint16_t>(event[HCI_COMMAND_STATUS_OPCODE_OFFSET] |
                                   event[HCI_COMMAND_STATUS_OPCODE_OFFSET + 1] << 8);
    *status = event[HCI_COMMAND_STATUS_STATUS_OFFSET];
  } else {
    return 0;  // a pending Command Status or another event: not the answer yet
  }
  return opcode == HCI_OP_VS_WRITE_RAM || opcode == HCI_OP_VS_LAUNCH_RAM;
}

enum { ANSWERS_FAILED = -1, ANSWERS_NONE_WAITING = 0, ANSWERS_TAKEN = 1 };

// Takes one event of the target, waiting up to `timeout_ms`, and judges it.
// ANSWERS_FAILED when the controller refused a record or the events cannot
// be read (the line is written).
int TakeOneAnswer(Stream* stream, uint32_t timeout_ms) {
  uint8_t event[HCI_COMMAND_COMPLETE_SIZE];
  const int n = TakeHCIEvent(target_id, event, sizeof(event), timeout_ms);
  if (n == EVENT_READ_FAILED) {
    char error[ERROR_TEXT_ROOM];
    DescribeError(GetLastError(), error);
    DebugTrace("The answers to the download records cannot be read, %s: the download stops", error);
    return ANSWERS_FAILED;
  }
  if (n == 0) return ANSWERS_NONE_WAITING;
  uint8_t status = HCI_STATUS_SUCCESS;
  if (!IsRecordAnswer(event, n, &status)) return ANSWERS_TAKEN;
  if (status != HCI_STATUS_SUCCESS) {
    int index = 0;
    uint16_t opcode = 0;
    FindSent(*stream, stream->answered, &index, &opcode);
    DebugTrace("The controller refused download record #%d (opcode %04x), status %02x (%s): the download stops",
               index, opcode, status, HciStatusWords(status));
    return ANSWERS_FAILED;
  }
  ++stream->answered;
  return ANSWERS_TAKEN;
}

// Takes the answers that are already waiting, without waiting for any.
int TakeWaitingAnswers(Stream* stream) {
  int taken = ANSWERS_TAKEN;
  while (stream->answered < stream->sent && taken == ANSWERS_TAKEN) taken = TakeOneAnswer(stream, 0);
  return taken != ANSWERS_FAILED;
}

// Waits, a bounded time in all, for the answers still out after the last
// record. Returns 1 when every record has its answer.
int AwaitAnswers(Stream* stream, DWORD started, DWORD bound) {
  while (stream->answered < stream->sent) {
    const DWORD waited = GetTickCount() - started;
    if (waited >= bound) {
      int index = 0;
      uint16_t opcode = 0;
      FindSent(*stream, stream->answered, &index, &opcode);
      DebugTrace("The controller did not answer download record #%d (opcode %04x) within %d ms of the line's time "
                 "for it: the download stops",
                 index, opcode, static_cast<int32_t>(kAnswersBoundMs));
      return 0;
    }
    if (TakeOneAnswer(stream, bound - waited) == ANSWERS_FAILED) return 0;
  }
  return 1;
}

// The line's time, in ms, for the records still unanswered, each behind its H4
// indicator: the driver and the port may hold them all yet. It counts a start
// bit, the data bits, the parity bit and whole stop bits, so it never overshoots.
DWORD WireMillisOfUnanswered(const Stream& stream) {
  uint64_t bytes = 0;
  uint32_t seen = 0;
  for (uint32_t offset = 0; offset < stream.size; offset += RecordLength(stream.block + offset)) {
    const uint16_t opcode = RecordOpcode(stream.block + offset);
    if (opcode != HCI_OP_VS_WRITE_RAM && opcode != HCI_OP_VS_LAUNCH_RAM) continue;
    if (seen++ >= stream.answered) bytes += kIndicatorBytes + RecordLength(stream.block + offset);
  }
  const uint64_t bits = 1 + cfg.byte_size + (cfg.parity != 0 ? 1 : 0) + (cfg.stop_bits == kTwoStopBits ? 2 : 1);
  return cfg.baud_rate == 0 ? 0 : static_cast<DWORD>(bytes * bits * kMillisPerSecond / cfg.baud_rate);
}

int AwaitLastAnswers(Stream* stream) {
  const DWORD started = GetTickCount();
  if (!TakeWaitingAnswers(stream)) {
    download_answers_waited_ms = 0;
    return 0;
  }
  // What is still out may need the line's time for it, and the answers
  // then come one after the other: the wait sleeps through that time (or
  // the pause after the download, if longer), so that the answers in by then
  // are taken at once, each without a wake-up of its own.
  const DWORD wire = WireMillisOfUnanswered(*stream);
  const DWORD pause = DOWNLOAD_PAUSE_AFTER_MS;
  if (stream->answered < stream->sent) Sleep(wire > pause ? wire : pause);
  const int answered = AwaitAnswers(stream, started, kAnswersBoundMs + wire);
  download_answers_waited_ms = GetTickCount() - started;
  return answered;
}

// Sends the write and launch records in file order; the block is well formed.
// The records stream without a wait: the answers already in are judged between
// two records, every so often, the rest after the last one. A record that the driver or the
// controller refuses, or that goes unanswered, ends the download: a controller
// left without its whole image must not go on to be reported configured.
// Returns 1 when every record was sent and answered with success.
int SendRecords(const uint8_t* block, uint32_t size) {
  Stream stream = {block, size, 0, 0};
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
      char error[ERROR_TEXT_ROOM];
      DescribeError(GetLastError(), error);
      DebugTrace("The driver refused download record #%d (opcode %04x), %s: the download stops", index, opcode,
                 error);
      return 0;
    }
    ++stream.sent;
    if (stream.sent % kAnswerLookEvery == 1 && !TakeWaitingAnswers(&stream)) return 0;
  }
  return AwaitLastAnswers(&stream);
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

// Why the size query found nothing to send; `error` is its last error.
void NoSizeReason(int32_t size, DWORD error, char* reason) {
  switch (size) {
    case FILE_SIZE_UNKNOWN: ErrorWords(error, reason, DOWNLOAD_REASON_ROOM); break;
    case FILE_SIZE_DIRECTORY: snprintf(reason, DOWNLOAD_REASON_ROOM, "%s", strerror(EISDIR)); break;
    case FILE_SIZE_TOO_LARGE:
      snprintf(reason, DOWNLOAD_REASON_ROOM, "larger than %d bytes", static_cast<int32_t>(DOWNLOAD_FILE_SIZE_MAX));
      break;
    default: snprintf(reason, DOWNLOAD_REASON_ROOM, "the file is empty"); break;
  }
}

// Takes the size by `size_path` and opens `open_path`. DOWNLOAD_FILE_LOADED
// with *file open and *size positive; DOWNLOAD_FILE_NONE when no name was
// given; DOWNLOAD_FILE_FAILED with `reason` saying why the named file cannot
// be used (and *size the size query's verdict, when that was the cause).
int OpenDownloadFile(const char* size_path, const char* open_path, FILE** file, int32_t* size, char* reason) {
  reason[0] = '\0';
  if (size_path == nullptr || size_path[0] == '\0') return DOWNLOAD_FILE_NONE;
  const int32_t n = QueryFileSize(size_path);
  const DWORD error = GetLastError();
  if (n <= 0) {
    NoSizeReason(n, error, reason);
    *size = n;
    return DOWNLOAD_FILE_FAILED;
  }
  FILE* opened = OpenFileToRead(open_path, reason, DOWNLOAD_REASON_ROOM);
  if (opened == nullptr) return DOWNLOAD_FILE_FAILED;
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
  if (download_file_name_too_long) {
    DebugTrace("The download file's name (DownloadFileName) is longer than %d characters: the download fails",
               static_cast<int32_t>(DOWNLOAD_FILE_NAME_MAX));
    return DOWNLOAD_FILE_FAILED;
  }
  // A named file that cannot be used fails: the controller would otherwise be
  // moved to its final rate without its image. No name is no download.
  const int opened = OpenDownloadFile(size_probe_path, cfg.download_file_name, &file, &n, reason);
  if (opened == DOWNLOAD_FILE_FAILED) {
    if (n == FILE_SIZE_TOO_LARGE) {
      DebugTrace("The download file %s is %s", size_probe_path, reason);
    } else {
      DebugTrace("The download file %s cannot be used (%s): the download fails", size_probe_path, reason);
    }
    return DOWNLOAD_FILE_FAILED;
  }
  if (opened == DOWNLOAD_FILE_NONE) return DOWNLOAD_FILE_NONE;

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
  download_answers_waited_ms = 0;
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
