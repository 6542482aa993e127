// The program's command line on POSIX: the executable plugs in what it does
// with its arguments before the run.
#ifndef KRT_PLATFORM_POSIX_COMMAND_LINE_H
#define KRT_PLATFORM_POSIX_COMMAND_LINE_H

#include <functional>
#include <optional>
#include <span>

namespace platform {

// The status to exit with at once, or nothing to go on with the run.
using CommandLineHandler = std::function<std::optional<int>(std::span<char* const> arguments)>;

void SetCommandLineHandler(CommandLineHandler handler);
// The arguments after the program's name; nothing when no handler is set.
std::optional<int> HandleCommandLine(std::span<char* const> arguments);

}  // namespace platform

#endif
