// Kernel services: devices, handles, the last error, pauses, file attributes
// and debugger output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ascii_case.h"
#include "error_stream.h"
#include "error_words.h"
#include "last_error.h"
#include "printable.h"
#include "regular_file.h"
#include "seams.h"

namespace platform {
namespace {

// Puts a set of Win32 kernel calls on top of POSIX: device handles, the last error, time, file
// attributes and debug text. A driver registers an opener under a device name; CreateFileA finds
// and runs it and files the resulting object in a handle table, where DeviceIoControl and
// CloseHandle look it up. One mutex guards openers and handles, and it is released before an
// opener, a control call or the close in CloseHandle runs. Failures are kept per thread, as a code
// with optional words that FormatMessageA reads back. Sleep and GetTickCount go through a
// replaceable clock.
constexpr char kDevicePrefix[] = "\\\\.\\";
// Handles are small multiples of four, as on Windows, never 0 or -1.
constexpr uintptr_t kFirstHandle = 0x100;
constexpr uintptr_t kHandleStep = 4;

thread_local DWORD last_error = ERROR_SUCCESS;
// What FormatMessageA says for last_error; empty when the failure left no words.
thread_local std::string last_error_words;

RealClock real_clock;
Clock* current_clock = &real_clock;

// The mutex guards the other three members. Openers are keyed by folded name, so device names
// match without regard to case.
struct Devices {
  std::mutex mutex;
  std::map<std::string, DeviceOpener> openers;
  std::map<uintptr_t, std::shared_ptr<DeviceFile>> handles;
  uintptr_t next_handle = kFirstHandle;
};

// Built at the first call, so a driver may register from a static initializer in another source
// file.
Devices& devices() {
  static Devices table;
  return table;
}

// Hands out a shared reference, not a bare pointer: a CloseHandle on another thread then cannot
// destroy the device while the caller is still using it.
std::shared_ptr<DeviceFile> FindHandle(HANDLE handle) {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  auto it = d.handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == d.handles.end() ? nullptr : it->second;
}


// Seconds between 1601-01-01 and 1970-01-01, and FILETIME's 100 ns ticks.
constexpr uint64_t kEpochDeltaSeconds = 11644473600ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr uint64_t kNanosPerTick = 100;

// Shifts the epoch, then counts in 100 ns ticks: 1970-01-01 plus 250 ns gives 116444736000000000 +
// 2, the odd 50 ns being dropped. The low and high halves go into the two DWORDs.
FILETIME ToFileTime(const timespec& ts) {
  uint64_t ticks = (static_cast<uint64_t>(ts.tv_sec) + kEpochDeltaSeconds) * kTicksPerSecond +
                   static_cast<uint64_t>(ts.tv_nsec) / kNanosPerTick;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::mutex sink_mutex;
TextSink debug_sink;

}  // namespace

// The steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// only differences between readings mean something.
uint64_t RealClock::NowMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::SleepMicros(uint64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

Clock& CurrentClock() { return *current_clock; }
// The clock is borrowed, not owned: it must outlive its use here. Null goes back to the real
// clock.
void SetClock(Clock* clock) { current_clock = clock ? clock : &real_clock; }

void RegisterDevice(const std::string& name, DeviceOpener opener) {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  // Registering a name again, in whatever case, replaces the earlier opener.
  d.openers[Fold(name)] = std::move(opener);
}

// Only later opens are affected: handles already open keep their device. An unknown name is
// ignored.
void UnregisterDevice(const std::string& name) {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  d.openers.erase(Fold(name));
}

int OpenDeviceHandleCount() {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  return static_cast<int>(d.handles.size());
}

void WriteAll(int fd, std::string_view text) {
  if (fd == STDERR_FILENO) {
    StandardError().Write(text);  // never stalled by a reader that does not read
    return;
  }
  // write() may take only part of the text: if it takes 4 of 10 bytes, the loop goes on with the
  // other 6. An interrupted call is retried; on any other failure the rest is dropped without a
  // report.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void SetDebugOutputSink(TextSink sink) {
  std::lock_guard lock(sink_mutex);
  debug_sink = std::move(sink);
}

}  // namespace platform

using platform::devices;

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD, HANDLE) {
  // sizeof counts the terminating zero, so 5 - 1 leaves the prefix's 4 characters.
  const size_t prefix_length = sizeof(platform::kDevicePrefix) - 1;
  if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING ||
      std::strncmp(lpFileName, platform::kDevicePrefix, prefix_length) != 0) {
    SetLastError(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  platform::DeviceOpener opener;
  {
    platform::Devices& d = devices();
    std::lock_guard lock(d.mutex);
    auto it = d.openers.find(platform::Fold(lpFileName + prefix_length));
    // Copied so that the opener can run without the lock, which lets it use the device table
    // itself, and so that an UnregisterDevice in the meantime does not destroy it mid-call.
    if (it != d.openers.end()) opener = it->second;
  }
  if (!opener) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Stands when an opener returns nothing without setting an error.
  DWORD error = ERROR_GEN_FAILURE;
  std::unique_ptr<platform::DeviceFile> file = opener(dwDesiredAccess, dwShareMode, &error);
  if (!file) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  platform::Devices& d = devices();
  std::lock_guard lock(d.mutex);
  uintptr_t value = d.next_handle;
  // Values are not handed out again after a close: the first open gets 0x100, the next 0x104 even
  // if the first is closed by then. A stale handle is therefore not found instead of reaching a
  // newer device.
  d.next_handle += platform::kHandleStep;
  d.handles[value] = std::move(file);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HANDLE>(value);
}

// Buffered I/O as the kernel does it: the driver works on system copies, and
// only the bytes it reports go back to the caller.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED) {
  std::shared_ptr<platform::DeviceFile> file = platform::FindHandle(hDevice);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((nInBufferSize > 0 && lpInBuffer == nullptr) || (nOutBufferSize > 0 && lpOutBuffer == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null input buffer gets this far only with size 0, which makes an empty copy.
  std::vector<uint8_t> in(static_cast<const uint8_t*>(lpInBuffer),
                          static_cast<const uint8_t*>(lpInBuffer) + (lpInBuffer ? nInBufferSize : 0));
  // Zero-filled, so bytes the driver reports but never wrote reach the caller as zeros.
  std::vector<uint8_t> out(nOutBufferSize);
  DWORD returned = 0;
  DWORD error = file->Control(dwIoControlCode, in.data(), nInBufferSize, out.data(), nOutBufferSize, &returned);
  // Keeps the copy below inside both buffers: a driver reporting 20 bytes for a 16-byte buffer
  // yields 16.
  if (returned > nOutBufferSize) returned = nOutBufferSize;
  // A failed call reports 0 bytes and leaves the caller's output buffer untouched.
  if (lpBytesReturned) *lpBytesReturned = error == ERROR_SUCCESS ? returned : 0;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // With nothing returned both pointers may be null, which memcpy does not allow even for a length
  // of 0.
  if (returned > 0) std::memcpy(lpOutBuffer, out.data(), returned);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// If another thread is inside DeviceIoControl on this handle, the device is destroyed only when
// that call lets go of its reference. Closing the same handle twice fails the second time.
BOOL WINAPI CloseHandle(HANDLE hObject) {
  std::shared_ptr<platform::DeviceFile> file;
  {
    platform::Devices& d = devices();
    std::lock_guard lock(d.mutex);
    auto it = d.handles.find(reinterpret_cast<uintptr_t>(hObject));
    if (it == d.handles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    file = std::move(it->second);
    d.handles.erase(it);
  }
  file.reset();  // the driver's close runs outside the table's lock
  return TRUE;
}

DWORD WINAPI GetLastError() { return platform::last_error; }
void WINAPI SetLastError(DWORD dwErrCode) {
  platform::last_error = dwErrCode;
  // Words belong to the code they were set with; left behind, they would describe the wrong
  // failure.
  platform::last_error_words.clear();
}

// The words are copied, so a temporary's text will do, but they must not be null.
void platform::SetLastErrorSaying(DWORD code, const char* words) {
  last_error = code;
  last_error_words = words;
}

namespace {

struct ErrnoCode {
  int err;
  DWORD code;
};

// The codes Windows gives for the same failure; anything else is a general failure.
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},      {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ENAMETOOLONG, ERROR_PATH_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},        {EBUSY, ERROR_SHARING_VIOLATION},
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION}, {EIO, ERROR_DEVICE_NOT_CONNECTED},
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED}, {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
};

}  // namespace

DWORD platform::Win32ErrorFromErrno(int err) {
  for (const ErrnoCode& row : kErrnoCodes) {
    if (row.err == err) return row.code;
  }
  return ERROR_GEN_FAILURE;
}

// Keeping the errno text preserves what the code loses: EACCES and EPERM both become
// ERROR_ACCESS_DENIED, yet FormatMessageA can still tell them apart.
void platform::SetLastErrorFromErrno(int err) { SetLastErrorSaying(Win32ErrorFromErrno(err), std::strerror(err)); }

// Only the system's messages: for the thread's last error the words of the
// failure that set it, else the layer's own words for the code.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, va_list* Arguments) {
  (void)lpSource;
  (void)dwLanguageId;
  (void)Arguments;
  std::string words = platform::last_error_words;
  // This comparison has to come before the SetLastError calls below, which overwrite the code and
  // clear the words.
  if (words.empty() || dwMessageId != platform::last_error) {
    const char* own = platform::ErrorCodeWords(dwMessageId);
    words = own ? own : "";
  }
  if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 ||
      lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (words.empty()) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The terminating zero needs room too: a 10-character text takes an nSize of at least 11. The
  // returned length leaves the zero out.
  if (words.size() >= nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpBuffer, words.c_str(), words.size() + 1);
  return static_cast<DWORD>(words.size());
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  // Widened before multiplying: 5,000,000 ms is 5,000,000,000 microseconds, more than 32 bits
  // hold.
  platform::CurrentClock().SleepMicros(static_cast<uint64_t>(dwMilliseconds) * 1000);
}

// Wraps to 0 after 2^32 ms, about 49.7 days; unsigned subtraction of two readings still gives the
// right interval across one wrap.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(platform::CurrentClock().NowMicros() / 1000); }

BOOL WINAPI GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (lpFileName == nullptr || lpFileInformation == nullptr || fInfoLevelId != GetFileExInfoStandard) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Handled apart because stat() would fail with ENOENT, which maps to ERROR_FILE_NOT_FOUND
  // instead.
  if (*lpFileName == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat st {};
  if (::stat(lpFileName, &st) != 0) {
    platform::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // The caller opens the file next: a FIFO there would block that open, and
  // a device would never end. Directories are reported, as on Windows.
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && !S_ISREG(st.st_mode)) {
    platform::SetLastErrorSaying(ERROR_BAD_FILE_TYPE, platform::NotRegular(st.st_mode).c_str());
    return FALSE;
  }
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  const uint64_t size = directory ? 0 : static_cast<uint64_t>(st.st_size);
  data->dwFileAttributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  data->ftCreationTime = platform::ToFileTime(st.st_ctim);
  data->ftLastAccessTime = platform::ToFileTime(st.st_atim);
  data->ftLastWriteTime = platform::ToFileTime(st.st_mtim);
  // A 5 GiB file gives high 1 and low 1073741824.
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The caller owns the returned stream, and closing it closes the descriptor. On failure it returns
// null and puts the cause in `reason`, cut to fit `room`; on success `reason` is left alone.
FILE* OpenFileToRead(const char* path, char* reason, size_t room) {
  struct stat st {};
  int err = 0;
  std::string why;
  const int fd = platform::OpenRegularFile(path, O_RDONLY, 0, &st, &err, &why);
  FILE* file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (fd >= 0 && file == nullptr) {
    // Saved first, since close() may overwrite errno.
    err = errno;
    ::close(fd);
  }
  if (file == nullptr) std::snprintf(reason, room, "%s", err != 0 ? std::strerror(err) : why.c_str());
  return file;
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  if (lpOutputString == nullptr) return;
  // A line may carry a name from the settings: shown, never obeyed by a terminal.
  const std::string text = platform::PrintableLine(lpOutputString);
  // Held while the sink runs, so lines from several threads reach it one at a time. A sink must
  // therefore not call OutputDebugStringA or SetDebugOutputSink itself, as the mutex is not
  // recursive.
  std::lock_guard lock(platform::sink_mutex);
  if (platform::debug_sink) {
    platform::debug_sink(text);
  } else {
    platform::WriteAll(STDERR_FILENO, text);
  }
}
