// The command line of KRT61xEmu.
#ifndef KRT_EMULATOR_OPTIONS_H
#define KRT_EMULATOR_OPTIONS_H

#include <string>
#include <string_view>
#include <vector>

#include "emulator/controller.h"

namespace emulator {

struct EmulatorOptions {
  ControllerSettings controller;
  std::string link_path;    // empty: no symlink
  std::string report_path;  // empty: no report
};

// Parses the arguments after the program name. On failure returns false and
// says why in *error.
bool ParseEmulatorOptions(const std::vector<std::string>& args, EmulatorOptions* options, std::string* error);

extern const char kEmulatorUsage[];

// "02:4B:52:54:36:31": most significant byte first, as people write it.
bool ParseBdAddr(std::string_view text, BdAddr* address);

}  // namespace emulator

#endif
