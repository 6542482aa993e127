#include "emulator/options.h"

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>

namespace emulator {

const char kEmulatorUsage[] =
    "usage: KRT61xEmu [--start-rate N] [--framing 8N1] [--post-launch-rate N] [--pace] [--rx-buffer BYTES]\n"
    "                 [--link PATH] [--report PATH] [--fault NAME[=ARG]]...\n"
    "faults: silent, wrong-status=OPCODE_HEX, chatty, stream, noise, slow=MS, refuse-download,\n"
    "        hangup-after=BYTES\n";

namespace {

constexpr int kDecimal = 10;
constexpr int kHex = 16;

template <typename Number>
bool ParseNumber(std::string_view text, int base, Number* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value, base);
  return ec == std::errc() && ptr == end;
}

bool ParseRate(std::string_view text, uint32_t* rate) { return ParseNumber(text, kDecimal, rate) && *rate != 0; }

using FaultParser = std::function<bool(std::string_view arg, bool has_arg, Faults& faults)>;

struct FaultRow {
  std::string_view name;
  FaultParser parse;
};

// A switch without an argument.
FaultParser Switch(bool Faults::*member) {
  return [member](std::string_view, bool has_arg, Faults& f) {
    f.*member = true;
    return !has_arg;
  };
}

const std::array<FaultRow, 8> kFaults = {{
    {"silent", Switch(&Faults::silent)},
    {"chatty", Switch(&Faults::chatty)},
    {"stream", Switch(&Faults::stream)},
    {"noise", Switch(&Faults::noise)},
    {"refuse-download", Switch(&Faults::refuse_download)},
    {"wrong-status",
     [](std::string_view arg, bool, Faults& f) {
       if (arg.starts_with("0x") || arg.starts_with("0X")) arg.remove_prefix(2);
       uint16_t opcode = 0;
       if (!ParseNumber(arg, kHex, &opcode)) return false;
       f.wrong_status_opcode = opcode;
       return true;
     }},
    {"slow", [](std::string_view arg, bool, Faults& f) { return ParseNumber(arg, kDecimal, &f.slow_ms); }},
    {"hangup-after",
     [](std::string_view arg, bool, Faults& f) {
       uint64_t bytes = 0;
       if (!ParseNumber(arg, kDecimal, &bytes)) return false;
       f.hangup_after_bytes = bytes;
       return true;
     }},
}};

bool ParseFault(std::string_view text, Faults& faults) {
  const size_t equals = text.find('=');
  const std::string_view name = text.substr(0, equals);
  const bool has_arg = equals != std::string_view::npos;
  const std::string_view arg = has_arg ? text.substr(equals + 1) : std::string_view();
  for (const FaultRow& row : kFaults) {
    if (row.name == name) return row.parse(arg, has_arg, faults);
  }
  return false;
}

}  // namespace

bool ParseEmulatorOptions(const std::vector<std::string>& args, EmulatorOptions* options, std::string* error) {
  EmulatorOptions parsed;
  bool post_launch_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--pace") {
      parsed.controller.pace = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      *error = option.starts_with("--") ? option + " needs a value" : "unknown argument " + option;
      return false;
    }
    const std::string& value = args[++i];
    bool ok = true;
    if (option == "--start-rate") {
      ok = ParseRate(value, &parsed.controller.start_rate);
    } else if (option == "--post-launch-rate") {
      ok = ParseNumber(std::string_view(value), kDecimal, &parsed.controller.post_launch_rate);
      post_launch_given = true;
    } else if (option == "--framing") {
      const std::optional<Framing> framing = ParseFraming(value);
      ok = framing.has_value();
      if (ok) parsed.controller.framing = *framing;
    } else if (option == "--rx-buffer") {
      ok = ParseNumber(std::string_view(value), kDecimal, &parsed.controller.rx_buffer);
    } else if (option == "--link") {
      parsed.link_path = value;
    } else if (option == "--report") {
      parsed.report_path = value;
    } else if (option == "--fault") {
      ok = ParseFault(value, parsed.controller.faults);
    } else {
      *error = "unknown option " + option;
      return false;
    }
    if (!ok) {
      *error = "bad value for " + option + ": " + value;
      return false;
    }
  }
  if (!post_launch_given) parsed.controller.post_launch_rate = DefaultPostLaunchRate(parsed.controller.start_rate);
  *options = std::move(parsed);
  return true;
}

}  // namespace emulator
