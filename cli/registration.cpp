// Gives the program its command line before main runs.
#include <iostream>

#include "cli/command_line.h"
#include "platform/posix/command_line.h"

namespace {

struct CommandLineRegistrar {
  CommandLineRegistrar() {
    platform::SetCommandLineHandler(
        [](std::span<char* const> arguments) { return cli::HandleArguments(arguments, std::cout, std::cerr); });
  }
};

const CommandLineRegistrar registrar;

}  // namespace
