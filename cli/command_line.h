// The command line of the POSIX program. Without arguments the program does
// one bring-up; every option here ends it before the driver is opened.
#ifndef KRT_CLI_COMMAND_LINE_H
#define KRT_CLI_COMMAND_LINE_H

#include <optional>
#include <ostream>
#include <span>

namespace cli {

// Exit statuses of the options; a bring-up's own are 0 and 1.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// The status to exit with, or nothing when the run should go on (no arguments).
std::optional<int> HandleArguments(std::span<char* const> arguments, std::ostream& out, std::ostream& err);

}  // namespace cli

#endif
