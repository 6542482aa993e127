// A malloc counter to preload into KRT61xInit: every allocation is counted
// against the first caller inside the main program, so that the bench can
// tell the system's own allocations from the platform layer's and the
// driver's. At exit it writes one line per calling site to the file named by
// KRT_ALLOC_REPORT: "<offset in the program, hex> <calls> <bytes> <direct>",
// where direct is 1 when the program called malloc itself (not through the
// C or C++ library).
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr int kMaxFrames = 24;
constexpr size_t kMaxSites = 512;
constexpr char kReportVariable[] = "KRT_ALLOC_REPORT";

struct Site {
  uintptr_t offset;
  uint64_t calls;
  uint64_t bytes;
  bool direct;
};

Site sites[kMaxSites];
size_t site_count = 0;
uint64_t unattributed_calls = 0;
uint64_t unattributed_bytes = 0;
uintptr_t program_base = 0;  // addresses in the program are reported relative to it
uintptr_t program_begin = UINTPTR_MAX;
uintptr_t program_end = 0;
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;
thread_local bool inside = false;  // backtrace() may allocate on its first call
bool ready = false;

int FindProgram(dl_phdr_info* info, size_t, void*) {
  // The first object is the main program.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    const uintptr_t end = begin + segment.p_memsz;
    if (begin < program_begin) program_begin = begin;
    if (end > program_end) program_end = end;
  }
  program_base = info->dlpi_addr;
  return 1;
}

bool InProgram(void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  return a >= program_begin && a < program_end;
}

__attribute__((noinline)) void Count(size_t size) {
  if (!ready || inside) return;
  inside = true;
  void* frames[kMaxFrames];
  const int depth = backtrace(frames, kMaxFrames);
  // frames[0] is this counter, frames[1] the allocation function's caller.
  int first = -1;
  for (int i = 2; i < depth && first < 0; ++i) {
    if (InProgram(frames[i])) first = i;
  }
  while (table_lock.test_and_set(std::memory_order_acquire)) {
  }
  if (first < 0) {
    ++unattributed_calls;
    unattributed_bytes += size;
  } else {
    // The call's return address lies one byte after the call: step back into it.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(frames[first]) - 1 - program_base;
    const bool direct = first == 2;
    size_t i = 0;
    while (i < site_count && !(sites[i].offset == offset && sites[i].direct == direct)) ++i;
    if (i == site_count && site_count < kMaxSites) sites[site_count++] = {offset, 0, 0, direct};
    if (i < site_count) {
      ++sites[i].calls;
      sites[i].bytes += size;
    }
  }
  table_lock.clear(std::memory_order_release);
  inside = false;
}

__attribute__((constructor)) void Start() {
  dl_iterate_phdr(FindProgram, nullptr);
  void* warm[1];
  inside = true;
  backtrace(warm, 1);
  inside = false;
  ready = true;
}

__attribute__((destructor)) void Finish() {
  const char* path = std::getenv(kReportVariable);
  if (path == nullptr) return;
  ready = false;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[128];
  for (size_t i = 0; i < site_count; ++i) {
    const int n = std::snprintf(line, sizeof(line), "%lx %llu %llu %d\n", static_cast<unsigned long>(sites[i].offset),
                                static_cast<unsigned long long>(sites[i].calls),
                                static_cast<unsigned long long>(sites[i].bytes), sites[i].direct ? 1 : 0);
    if (::write(fd, line, static_cast<size_t>(n)) != n) break;
  }
  const int n = std::snprintf(line, sizeof(line), "- %llu %llu 0\n", static_cast<unsigned long long>(unattributed_calls),
                              static_cast<unsigned long long>(unattributed_bytes));
  const bool written = ::write(fd, line, static_cast<size_t>(n)) == n;
  ::close(fd);
  if (!written) ::unlink(path);
}

}  // namespace

// The counter sits in front of the C library's allocator; the backtrace of
// the caller is taken in the allocation function itself (frame 0 is Count).
extern "C" {

__attribute__((noinline)) void* malloc(size_t size) {
  Count(size);
  return __libc_malloc(size);
}

__attribute__((noinline)) void* calloc(size_t count, size_t size) {
  Count(count * size);
  return __libc_calloc(count, size);
}

__attribute__((noinline)) void* realloc(void* block, size_t size) {
  Count(size);
  return __libc_realloc(block, size);
}

__attribute__((noinline)) void* memalign(size_t alignment, size_t size) {
  Count(size);
  return __libc_memalign(alignment, size);
}

__attribute__((noinline)) void* aligned_alloc(size_t alignment, size_t size) {
  Count(size);
  return __libc_memalign(alignment, size);
}

__attribute__((noinline)) int posix_memalign(void** out, size_t alignment, size_t size) {
  Count(size);
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
}
