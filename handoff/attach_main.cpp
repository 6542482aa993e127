// KRT61xAttach: hands the port that a bring-up has left at its final rate to
// the kernel's HCI UART driver. It reads the settings that KRT61xInit reads,
// names the command on standard error and becomes btattach, which holds the
// port, and with it hci0, until it is stopped.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/transport_config.h"
#include "driver/quentral_device.h"
#include "handoff/attach.h"
#include "platform/posix/hive.h"
#include "platform/posix/seams.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr char kUsage[] =
    "Usage: KRT61xAttach [--print]\n"
    "Hands the port that KRT61xInit has brought up to the kernel's HCI UART driver:\n"
    "runs btattach -B <device> -P h4 -S <BaudRate> (with -N when UseFlowControl is 0)\n"
    "for the port and the settings of the hive KRT61xInit reads. --print shows the\n"
    "command and exits.\n";

int Fail(const std::string& why) {
  std::fprintf(stderr, "KRT61xAttach: %s\n", why.c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool print_only = args.size() == 1 && args[0] == "--print";
  if (args.size() == 1 && args[0] == "--help") return std::fputs(kUsage, stdout), 0;
  if (!args.empty() && !print_only) return std::fputs(kUsage, stderr), kExitUsage;

  // The settings' trace lines belong to a bring-up, not to the hand-off.
  platform::SetDebugOutputSink([](std::string_view) {});
  if (ReadConfig() != 1) {
    return Fail("no usable settings in " + platform::MachineHivePath() +
                " (the settings key is missing, or its Type is not 0)");
  }
  std::string error;
  const std::optional<handoff::HandOffLink> link = handoff::MakeHandOffLink(cfg, driver::ResolvePortFromHive, &error);
  if (!link) return Fail(error);

  const std::vector<std::string> command = handoff::AttachCommand(*link);
  const std::string text = handoff::CommandText(command);
  if (print_only) return std::printf("%s\n", text.c_str()) < 0 ? kExitFailure : 0;
  std::fprintf(stderr, "KRT61xAttach: %s is %s: %s\n", link->com_name.c_str(), link->device.c_str(), text.c_str());

  std::vector<char*> exec_args;
  for (const std::string& word : command) exec_args.push_back(const_cast<char*>(word.c_str()));
  exec_args.push_back(nullptr);
  ::execvp(exec_args[0], exec_args.data());
  return Fail(std::string("cannot run ") + exec_args[0] + ": " + std::strerror(errno));
}
