// The runtime's entry for window-system programs. The system reads no command
// line; the POSIX program's own options are handled before the run.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <span>

#include "../win32.h"
#include "command_line.h"
#include "error_stream.h"
#include "seams.h"
#include "standard_streams.h"

namespace {

// The line that ends a run whose memory ran out, wherever the allocation failed.
constexpr char kOutOfMemoryLine[] = "KRT61xInit: out of memory (an allocation failed): the run ends\n";

// An allocation that fails on another thread (a driver's reader) ends the
// process there, with the line and status 1 rather than an abort; any other
// uncaught exception still aborts.
[[noreturn]] void EndOnUncaught() {
  if (const std::exception_ptr uncaught = std::current_exception()) {
    try {
      std::rethrow_exception(uncaught);
    } catch (const std::bad_alloc&) {
      platform::WriteAll(STDERR_FILENO, kOutOfMemoryLine);
      ::_exit(1);
    } catch (...) {
    }
  }
  std::abort();
}

int Run(int argc, char** argv) {
  const std::span<char* const> arguments(argv, argc > 0 ? static_cast<size_t>(argc) : 0);
  if (const std::optional<int> status = platform::HandleCommandLine(arguments.subspan(arguments.empty() ? 0 : 1))) {
    return *status;
  }
  char command_line[] = "";
  const int status = WinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT);
  platform::StandardError().SayDropped();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::GuardStandardStreams();
  std::set_terminate(EndOnUncaught);
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Unwound to here, the run's objects are gone; the driver lets its port go at exit.
    platform::WriteAll(STDERR_FILENO, kOutOfMemoryLine);
    return 1;
  }
}
