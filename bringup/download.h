// The minidriver command and the download of the config data.
#ifndef KRT_BRINGUP_DOWNLOAD_H
#define KRT_BRINGUP_DOWNLOAD_H

#include <stdint.h>

#include "platform/win32.h"

// Puts the controller into download mode, attaches afresh at
// cfg.start_baud_rate and sends the write and launch records of the download
// file. Returns 1 with the fresh target attached, 0 otherwise.
int DownloadConfigData();

// How long the answers still out after the last record may take beyond the
// line's time for those records, and the pause that follows the download,
// which that wait is part of.
enum { DOWNLOAD_ANSWERS_BOUND_MS = 2000, DOWNLOAD_PAUSE_AFTER_MS = 1000 };

// How long the last download waited for those answers: the pause after the
// download counts from the last record's hand-over, as if nothing had waited.
extern DWORD download_answers_waited_ms;

enum {
  DOWNLOAD_FILE_NONE = 0,     // no file to send: no name is given
  DOWNLOAD_FILE_LOADED = 1,   // the caller owns the block
  DOWNLOAD_FILE_FAILED = -1   // a named file that cannot be used; its line is written
};

// Reads the whole download file into a new block. A named file that cannot be
// used (absent, empty, unreadable, not a regular file, too large, a name too
// long to fit) fails, after a line naming it and the OS's reason.
int LoadDownloadFile(uint8_t** block, uint32_t* size);

// Room for the reason why a download file cannot be used.
enum { DOWNLOAD_REASON_ROOM = 160 };

// Whether the download file at `path` can be used, as the download would find
// it: DOWNLOAD_FILE_LOADED when it can, DOWNLOAD_FILE_NONE when `path` is
// empty, DOWNLOAD_FILE_FAILED when it cannot be used, with `reason` saying why
// in the OS's words.
int ExamineDownloadFile(const char* path, char reason[DOWNLOAD_REASON_ROOM]);

enum {
  FILE_SIZE_UNKNOWN = -1,    // no path, or its attributes cannot be read
  FILE_SIZE_TOO_LARGE = -2,  // larger than DOWNLOAD_FILE_SIZE_MAX
  FILE_SIZE_DIRECTORY = -3   // the path names a directory
};

// The largest download file that is read: it is read whole into memory, and a
// controller's image is a few hundred KiB.
enum { DOWNLOAD_FILE_SIZE_MAX = 16 * 1024 * 1024 };

// The file's size, or one of the values above.
int32_t QueryFileSize(const char* path);

// The offset of the first record that breaks the file format, or -1 when the
// whole block is well formed.
int64_t FindMalformedRecord(const uint8_t* block, uint32_t size);

// What the download sends of a well-formed block.
struct DownloadRecordCount {
  uint32_t write_records;
  uint32_t launch_records;
  uint32_t skipped_records;  // other records, which are not sent
  uint32_t sent_bytes;       // of the records sent, without their H4 indicators
};
void CountDownloadRecords(const uint8_t* block, uint32_t size, DownloadRecordCount* count);

#endif
