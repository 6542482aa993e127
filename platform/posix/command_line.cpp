#include "platform/posix/command_line.h"

#include <utility>

namespace platform {
namespace {

// Set by a registrar before main runs, so it lives in a function-local static.
CommandLineHandler& Handler() {
  static CommandLineHandler handler;
  return handler;
}

}  // namespace

void SetCommandLineHandler(CommandLineHandler handler) { Handler() = std::move(handler); }

std::optional<int> HandleCommandLine(std::span<char* const> arguments) {
  if (!Handler()) return std::nullopt;
  return Handler()(arguments);
}

}  // namespace platform
