// krt61xinit-udev: udev's question when a serial device appears, "which
// instances is this device?", answered from the hives in /etc/krt61xinit.
// Called with the device node and its links; prints the properties that the
// rule imports (nothing for a device that no hive names). Each hive is read
// with the hand-off's own settings and port map, so the device matched is
// the one that the units open.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "handoff/instances.h"
#include "platform/posix/seams.h"

namespace {

constexpr int kExitUsage = 2;
constexpr char kUsage[] =
    "Usage: krt61xinit-udev DEVICE [LINK...]\n"
    "Names the instances whose hive /etc/krt61xinit/NAME.reg names the serial device\n"
    "DEVICE (its node) or one of its links, as the udev properties KRT61XINIT_INSTANCES,\n"
    "KRT61XINIT_LINKS and KRT61XINIT_WANTS; prints nothing when no hive names it.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--help") return std::fputs(kUsage, stdout), 0;
  if (args.empty() || args[0].starts_with("-")) return std::fputs(kUsage, stderr), kExitUsage;

  // The settings' trace lines belong to a bring-up; a hive's faults still go to standard error.
  platform::SetDebugOutputSink([](std::string_view) {});
  std::vector<std::string> notes;
  const std::vector<std::string> instances = handoff::InstancesNaming(handoff::kInstanceHiveDir, args, handoff::DeviceNamedByHive, &notes);
  for (const std::string& note : notes) std::fprintf(stderr, "krt61xinit-udev: %s\n", note.c_str());
  return std::fputs(handoff::UdevProperties(instances).c_str(), stdout) < 0 ? 1 : 0;
}
