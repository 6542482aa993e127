/*
 * Turns the emulator's command line into an EmulatorOptions, mostly by table lookup.
 * ParseEmulatorOptions tries the valueless switches first, then pairs each remaining option with
 * the argument after it and hands the value to a parser. Faults and identity fields have tables of
 * their own, whose rows write straight into the settings being built. The caller's struct is
 * filled only when everything has parsed.
 */
#include "emulator/options.h"

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>

namespace emulator {

const char kEmulatorUsage[] =
    "usage: KRT61xEmu [--start-rate N] [--framing 8N1] [--post-launch-rate N] [--pace] [--rx-buffer BYTES]\n"
    "                 [--tx-blocks] [--link PATH] [--report PATH] [--fault NAME[=ARG]]...\n"
    "                 [--bd-addr XX:XX:XX:XX:XX:XX] [--hci-version N] [--hci-revision N] [--lmp-version N]\n"
    "                 [--lmp-subversion N] [--manufacturer N]\n"
    "faults: silent, wrong-status=OPCODE_HEX, chatty, stream, noise, slow=MS, refuse-download,\n"
    "        hangup-after=BYTES, deaf-after=BYTES, late=MS (answers nothing until MS after the first byte)\n"
    "SIGUSR1 writes the report; SIGUSR2 cycles the power (unloaded, at the start rate, a fresh report).\n";

namespace {

constexpr int kDecimal = 10;
constexpr int kHex = 16;

// The number must fill the whole text and fit the type of *value: 70000 fails for a uint16_t.
// Spaces, a plus sign and a "0x" prefix are refused. After a failure such as "12x" *value may
// already have changed.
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
  // The flag is set even if an argument was given; the false result then makes
  // ParseEmulatorOptions discard the settings, so "silent=1" has no effect beyond the error.
  return [member](std::string_view, bool has_arg, Faults& f) {
    f.*member = true;
    return !has_arg;
  };
}

// A count of bytes.
FaultParser ByteCount(std::optional<uint64_t> Faults::*member) {
  return [member](std::string_view arg, bool, Faults& f) {
    uint64_t bytes = 0;
    // A missing argument arrives here as empty text, which ParseNumber refuses, so has_arg need
    // not be looked at.
    if (!ParseNumber(arg, kDecimal, &bytes)) return false;
    f.*member = bytes;
    return true;
  };
}

// The array size must match the rows: a spare row would have an empty name and an empty parser,
// and a fault text starting with "=" would find it and call that parser.
const std::array<FaultRow, 10> kFaults = {{
    {"silent", Switch(&Faults::silent)},
    {"chatty", Switch(&Faults::chatty)},
    {"stream", Switch(&Faults::stream)},
    {"noise", Switch(&Faults::noise)},
    {"refuse-download", Switch(&Faults::refuse_download)},
    {"wrong-status",
     [](std::string_view arg, bool, Faults& f) {
       // std::from_chars does not accept the prefix in base 16. With it removed, "0xFC01" and
       // "FC01" give the same opcode.
       if (arg.starts_with("0x") || arg.starts_with("0X")) arg.remove_prefix(2);
       uint16_t opcode = 0;
       if (!ParseNumber(arg, kHex, &opcode)) return false;
       f.wrong_status_opcode = opcode;
       return true;
     }},
    {"slow", [](std::string_view arg, bool, Faults& f) { return ParseNumber(arg, kDecimal, &f.slow_ms); }},
    {"hangup-after", ByteCount(&Faults::hangup_after_bytes)},
    {"deaf-after", ByteCount(&Faults::deaf_after_bytes)},
    {"late", [](std::string_view arg, bool, Faults& f) { return ParseNumber(arg, kDecimal, &f.late_ms) && f.late_ms > 0; }},
}};

// A decimal number, or a hexadecimal one after "0x".
template <typename Number>
bool ParseDecimalOrHex(std::string_view text, Number* value) {
  // "0x10" gives 16 and "10" gives 10. A bare "0x" leaves empty text and fails.
  if (text.starts_with("0x") || text.starts_with("0X")) return ParseNumber(text.substr(2), kHex, value);
  return ParseNumber(text, kDecimal, value);
}

using IdentityParser = bool (*)(std::string_view text, ControllerIdentity& identity);

// The field is a template argument, so each option gets a plain function that fits the constexpr
// table, and the field's own type sets the range it accepts.
template <auto Field>
bool IdentityNumber(std::string_view text, ControllerIdentity& identity) {
  return ParseDecimalOrHex(text, &(identity.*Field));
}

bool IdentityAddress(std::string_view text, ControllerIdentity& identity) {
  return ParseBdAddr(text, &identity.bd_addr);
}

struct IdentityRow {
  std::string_view option;
  IdentityParser parse;
};

constexpr std::array<IdentityRow, 6> kIdentityOptions = {{
    {"--bd-addr", IdentityAddress},
    {"--hci-version", IdentityNumber<&ControllerIdentity::hci_version>},
    {"--hci-revision", IdentityNumber<&ControllerIdentity::hci_revision>},
    {"--lmp-version", IdentityNumber<&ControllerIdentity::lmp_version>},
    {"--lmp-subversion", IdentityNumber<&ControllerIdentity::lmp_subversion>},
    {"--manufacturer", IdentityNumber<&ControllerIdentity::manufacturer>},
}};

const IdentityRow* FindIdentityOption(std::string_view option) {
  for (const IdentityRow& row : kIdentityOptions) {
    if (row.option == option) return &row;
  }
  return nullptr;
}

// Options without a value.
struct SwitchRow {
  std::string_view option;
  bool ControllerSettings::*flag;
};

constexpr std::array<SwitchRow, 2> kSwitches = {{
    {"--pace", &ControllerSettings::pace},
    {"--tx-blocks", &ControllerSettings::tx_blocks},
}};

// Returns the address of the table's member pointer, so that nullptr can mean "not a switch". The
// table is static, so the result stays valid.
bool ControllerSettings::* const* FindSwitch(std::string_view option) {
  for (const SwitchRow& row : kSwitches) {
    if (row.option == option) return &row.flag;
  }
  return nullptr;
}

bool ParseFault(std::string_view text, Faults& faults) {
  // Without "=" this is npos, and substr then takes the whole text as the name. "slow=20" splits
  // into "slow" and "20"; "silent=" counts as having an argument, though an empty one, and is
  // refused.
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

bool ParseBdAddr(std::string_view text, BdAddr* address) {
  constexpr size_t kDigitsPerByte = 2;
  // Two digits and a colon per byte, less the colon after the last: 6 * 3 - 1 = 17 characters.
  constexpr size_t kTextSize = kBdAddrSize * (kDigitsPerByte + 1) - 1;
  if (text.size() != kTextSize) return false;
  // Filled in apart from *address, which stays untouched when a later byte turns out bad.
  BdAddr parsed{};
  for (size_t i = 0; i < kBdAddrSize; ++i) {
    // Byte i starts at character 3 * i. In "02:4B:52:54:36:31" the 02 at 0 goes to parsed[5] and
    // the 31 at 15 goes to parsed[0].
    const size_t at = i * (kDigitsPerByte + 1);
    // The last byte has no colon behind it; testing i first keeps the index inside the text.
    if (i + 1 < kBdAddrSize && text[at + kDigitsPerByte] != ':') return false;
    // Written most significant byte first; the wire carries it the other way.
    if (!ParseNumber(text.substr(at, kDigitsPerByte), kHex, &parsed[kBdAddrSize - 1 - i])) return false;
  }
  *address = parsed;
  return true;
}

bool ParseEmulatorOptions(const std::vector<std::string>& args, EmulatorOptions* options, std::string* error) {
  EmulatorOptions parsed;
  // The default rate depends on the start rate, which may come later on the command line, so it is
  // worked out after the loop.
  bool post_launch_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Must come before the check for a value, or a "--pace" at the end would be reported as
    // needing one.
    if (const auto* flag = FindSwitch(option)) {
      parsed.controller.*(*flag) = true;
      continue;
    }
    // Runs before the name is looked up, so a misspelt option in last place is reported as needing
    // a value.
    if (i + 1 >= args.size()) {
      *error = option.starts_with("--") ? option + " needs a value" : "unknown argument " + option;
      return false;
    }
    // Taken as it stands, even if it looks like an option: "--link --pace" makes "--pace" the
    // path.
    const std::string& value = args[++i];
    bool ok = true;
    if (option == "--start-rate") {
      ok = ParseRate(value, &parsed.controller.start_rate);
    } else if (option == "--post-launch-rate") {
      // Unlike the start rate, 0 is accepted here.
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
      // Repeated --fault options write into the same Faults, so different faults add up and a
      // later value replaces an earlier one of the same name.
      ok = ParseFault(value, parsed.controller.faults);
    } else if (const IdentityRow* identity = FindIdentityOption(option)) {
      ok = identity->parse(value, parsed.controller.identity);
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
