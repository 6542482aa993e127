// The runtime's entry for window-system programs. The system reads no command
// line; the POSIX program's own options are handled before the run.
#include <optional>
#include <span>

#include "../win32.h"
#include "command_line.h"
#include "error_stream.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
  platform::GuardStandardStreams();
  const std::span<char* const> arguments(argv, argc > 0 ? static_cast<size_t>(argc) : 0);
  if (const std::optional<int> status = platform::HandleCommandLine(arguments.subspan(arguments.empty() ? 0 : 1))) {
    return *status;
  }
  char command_line[] = "";
  const int status = WinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT);
  platform::StandardError().SayDropped();
  return status;
}
