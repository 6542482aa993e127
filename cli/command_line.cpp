/*
 * Turns the program's argument list into an exit status. HandleArguments returns nothing for an
 * empty list, so that the caller goes on to the bring-up; otherwise it looks the one argument up
 * in kOptions and runs that entry, or reports a usage fault. An option writes to the out stream
 * and brings its own status, while a fault goes to err with the usage line and status 2.
 */
#include "cli/command_line.h"

#include <functional>
#include <string_view>

#include "cli/dry_run.h"
#include "platform/posix/hive.h"

namespace cli {
namespace {

constexpr char kProgram[] = "KRT61xInit";
constexpr char kUsage[] = "Usage: KRT61xInit [--check | --help | --version]\n";

void PrintHelp(std::ostream& out) {
  out << kUsage
      << "\n"
         "Brings up the Bluetooth controller on the UART that the settings name: resets\n"
         "it, streams the download file into it and moves the link to the final rate.\n"
         "Without an option it does one bring-up and exits 0 when it succeeded, 1 when\n"
         "it failed; the trace and any failure message go to standard error.\n"
         "\n"
         "  --check    dry run: show the settings as a run reads them, the port and the\n"
         "             download file; send nothing; exit 0 only when a run could proceed\n"
         "  --help     show this text\n"
         "  --version  show the version\n"
         "\n"
         "Settings: the key HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice in\n"
         "the hive file named by "
      << platform::kMachineHiveVariable << " (default " << platform::kDefaultMachineHivePath
      << ").\n"
         "KRT61XINIT_CAPTURE=FILE records the run's HCI traffic in a btsnoop file.\n"
         "See KRT61xInit(8).\n";
}

struct Option {
  std::string_view name;
  std::function<int(std::ostream& out)> run;
};

// The comma operator prints first and then yields kExitOk as the status; RunDryCheck's 0 or 1 is
// passed through as it stands.
const Option kOptions[] = {
    {"--check", [](std::ostream& out) { return RunDryCheck(out); }},
    {"--help", [](std::ostream& out) { return PrintHelp(out), kExitOk; }},
    {"--version", [](std::ostream& out) { return out << kProgram << " " << KRT_VERSION << "\n", kExitOk; }},
};

int UsageError(std::ostream& err, std::string_view fault) {
  err << kProgram << ": " << fault << "\n" << kUsage;
  return kExitUsage;
}

}  // namespace

// Expects the list without the program's name, since element 0 is compared with the options. A
// name must match whole and in case: "--Check" ends in the unknown-argument fault.
std::optional<int> HandleArguments(std::span<char* const> arguments, std::ostream& out, std::ostream& err) {
  if (arguments.empty()) return std::nullopt;
  if (arguments.size() > 1) return UsageError(err, "one option at a time");
  const std::string_view given = arguments[0];
  for (const Option& option : kOptions) {
    if (given == option.name) return option.run(out);
  }
  return UsageError(err, "unknown argument '" + std::string(given) + "'");
}

}  // namespace cli
