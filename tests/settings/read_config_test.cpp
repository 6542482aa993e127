// ReadConfig against the settings key: one row per case, with the settings it
// leaves, the trace lines it writes and its result.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/transport_config.h"
#include "hive_files.h"
#include "platform/posix/seams.h"

namespace {

using testing::ElementsAreArray;

// 0x... values under this key are what ReadConfig reads, so a row that leaves this line out tests
// an absent key.
const std::string kKeyLine = "[HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\n";

// The fields ReadConfig fills, and size_probe_path.
struct Settings {
  // The zeros stand for fields ReadConfig has not written: Untouched and the absent-key rows rely
  // on them matching a fresh TransportConfig.
  int dev_type = 0;
  int port_number = 0;
  uint32_t final_baud_rate = 0;
  uint32_t start_baud_rate = 0;
  uint32_t use_flow_control = 0;
  int stop_bits = 0;
  int parity = 0;
  int byte_size = 0;
  std::string download_file_name;
  std::string size_probe_path;
  bool operator==(const Settings&) const = default;
};

void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{type " << s.dev_type << ", port " << s.port_number << ", final " << s.final_baud_rate << ", start "
      << s.start_baud_rate << ", flow " << s.use_flow_control << ", stop " << s.stop_bits << ", parity " << s.parity
      << ", bytes " << s.byte_size << ", name \"" << s.download_file_name << "\", probe \"" << s.size_probe_path
      << "\"}";
}

// Copies the globals into one value that can be compared. The list follows the declaration order
// of Settings, so a reordered field would take another field's value, mostly without a compile
// error. strnlen stops at the end of each array, even with no terminating zero in it.
Settings Read() {
  return {cfg.dev_type,
          cfg.port_number,
          cfg.final_baud_rate,
          cfg.start_baud_rate,
          cfg.use_flow_control,
          cfg.stop_bits,
          cfg.parity,
          cfg.byte_size,
          std::string(cfg.download_file_name, strnlen(cfg.download_file_name, sizeof(cfg.download_file_name))),
          std::string(size_probe_path, strnlen(size_probe_path, sizeof(size_probe_path)))};
}

// What a key with only Type 0 and the given rate and flow control leaves.
Settings Defaults(uint32_t final_rate = 921600, uint32_t flow = 1) {
  // Type, stop bits and parity stay 0 and both paths stay empty. The values set below include what
  // ReadConfig must put in for missing entries, such as port 255 and byte size 8.
  Settings s;
  s.port_number = 255;
  s.final_baud_rate = final_rate;
  s.start_baud_rate = 115200;
  s.use_flow_control = flow;
  s.byte_size = 8;
  return s;
}

// Works on its own copy, so a row can state one difference from Defaults. The plain function
// pointer accepts only lambdas without captures.
Settings With(Settings s, void (*change)(Settings&)) {
  change(s);
  return s;
}

Settings Untouched(int dev_type) {
  Settings s;
  s.dev_type = dev_type;
  return s;
}

// Each letter follows from its position, so a cut or shifted name compares unequal: Name(4) is
// "/bcd", and position 26 starts again at 'a'. A length of 0 still gives "/".
std::string Name(size_t length) {
  std::string name = "/";
  while (name.size() < length) name += static_cast<char>('a' + name.size() % 26);
  return name;
}

// ReadConfig must leave the same name in both cfg.download_file_name and size_probe_path.
Settings Named(const std::string& name) {
  Settings s = Defaults();
  s.download_file_name = name;
  s.size_probe_path = name;
  return s;
}

struct ConfigCase {
  const char* name;
  std::string hive;  // the lines after the header
  Settings settings;
  // Without the program prefix and the newline, which the test adds before comparing.
  std::vector<std::string> lines;
  // 1 when the settings were read, 0 when the key is absent or the type is 1.
  int result;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

const std::string kMinimal = "\"Type\"=dword:00000000\n\"BaudRate\"=dword:000e1000\n\"UseFlowControl\"=dword:00000001\n";
// Has no Type entry, so that a row can put its own in front or leave it out. 0x000e1000 is 921600
// and 0x0001c200 is 115200.
const std::string kFull =
    "\"PortNumber\"=dword:00000007\n\"BaudRate\"=dword:000e1000\n\"StartBaudRate\"=dword:0001c200\n"
    "\"UseFlowControl\"=dword:00000001\n\"StopBits\"=dword:00000002\n\"Parity\"=dword:00000001\n"
    "\"ByteSize\"=dword:00000007\n\"DownloadFileName\"=\"/tmp/dl.bin\"\n";
const Settings kFullSettings = {0, 7, 921600, 115200, 1, 2, 1, 7, "/tmp/dl.bin", "/tmp/dl.bin"};

// The rate is an int because the trace shows it signed: 0x80000000 appears as -2147483648.
std::vector<std::string> Lines(int type, int final_rate) {
  return {"cfg.dev_type " + std::to_string(type), "Final baud #" + std::to_string(final_rate)};
}

class ReadConfigTable : public testing::TestWithParam<ConfigCase> {
 protected:
  void SetUp() override {
    // cfg and size_probe_path are globals that outlive a row; without the reset, a field
    // ReadConfig fails to set could pass with the previous row's value.
    cfg = TransportConfig{};
    std::memset(size_probe_path, 0, sizeof(size_probe_path));
    platform::SetDebugOutputSink([this](std::string_view line) { trace_.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, so it must go before the fixture does.
  void TearDown() override { platform::SetDebugOutputSink({}); }

  std::vector<std::string> trace_;
};

TEST_P(ReadConfigTable, FillsTheSettings) {
  const ConfigCase& c = GetParam();
  // Both objects must exist before ReadConfig runs, since it takes no arguments and finds its
  // settings through the registry.
  krt_test::MachineHiveFile hive("Windows Registry Editor Version 5.00\n\n" + c.hive);
  krt_test::HiveErrors errors;

  EXPECT_EQ(ReadConfig(), c.result);

  EXPECT_EQ(Read(), c.settings);
  EXPECT_EQ(cfg.baud_rate, 0u) << "left to the bring-up";
  std::vector<std::string> expected;
  for (const std::string& line : c.lines) expected.push_back("KRT61xInit.exe ==" + line + "\n");
  EXPECT_THAT(trace_, ElementsAreArray(expected));
  // The streamed text is evaluated only on failure, when lines has a first element.
  EXPECT_TRUE(errors.lines.empty()) << errors.lines[0];
}

// Numbers are stored low byte first, and a shorter entry is filled up with zeros: hex:40,42,0f is
// 0x000f4240, or 1000000. Type, port and flow control keep the low byte alone, so port 0x103
// becomes 3 and flow control 0x100 becomes 0. Five bytes are too many for a number, which then
// counts as missing. A name of 254 characters takes 255 bytes with its zero and fits; one more
// character does not. The hex(2) row is UTF-16 for %T%/b, kept unexpanded. Row names become test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadConfigTable,
    testing::Values(
        ConfigCase{"OnlyTypeRateAndFlowControl", kKeyLine + kMinimal, Defaults(), Lines(0, 921600), 1},
        ConfigCase{"AllValues", kKeyLine + "\"Type\"=dword:0\n" + kFull, kFullSettings, Lines(0, 921600), 1},
        ConfigCase{"MissingTypeIsTypeZero", kKeyLine + kFull, kFullSettings, Lines(0, 921600), 1},
        ConfigCase{"TypeOneReadsNothingElse", kKeyLine + "\"Type\"=dword:00000001\n" + kFull, Untouched(1),
                   {"cfg.dev_type 1"}, 0},
        ConfigCase{"TypeCountsByItsLowByte", kKeyLine + "\"Type\"=dword:00000100\n" + kFull, kFullSettings,
                   Lines(0, 921600), 1},
        ConfigCase{"OversizedTypeCountsAsMissing", kKeyLine + "\"Type\"=hex:01,00,00,00,00\n" + kFull, kFullSettings,
                   Lines(0, 921600), 1},
        ConfigCase{"PortNumberByItsLowByte", kKeyLine + kMinimal + "\"PortNumber\"=dword:00000103\n",
                   With(Defaults(), [](Settings& s) { s.port_number = 3; }), Lines(0, 921600), 1},
        ConfigCase{"OversizedPortNumberIs255", kKeyLine + kMinimal + "\"PortNumber\"=hex:07,00,00,00,00\n",
                   Defaults(), Lines(0, 921600), 1},
        ConfigCase{"FlowControlByItsLowByte", kKeyLine + "\"BaudRate\"=dword:000e1000\n\"UseFlowControl\"=dword:100\n",
                   Defaults(921600, 0), Lines(0, 921600), 1},
        ConfigCase{"MissingFlowControlIsOff",
                   kKeyLine + "\"PortNumber\"=dword:00000007\n\"BaudRate\"=dword:000e1000\n",
                   With(Defaults(921600, 0), [](Settings& s) { s.port_number = 7; }), Lines(0, 921600), 1},
        ConfigCase{"OversizedFlowControlIsOff", kKeyLine + "\"BaudRate\"=dword:1\n\"UseFlowControl\"=hex:1,0,0,0,0\n",
                   Defaults(1, 0), Lines(0, 1), 1},
        ConfigCase{"MissingStartRateIs115200",
                   kKeyLine + "\"BaudRate\"=dword:002dc6c0\n\"UseFlowControl\"=dword:1\n", Defaults(3000000),
                   Lines(0, 3000000), 1},
        ConfigCase{"FinalRateTakenWhole", kKeyLine + "\"BaudRate\"=dword:003d0900\n\"UseFlowControl\"=dword:1\n",
                   Defaults(4000000), Lines(0, 4000000), 1},
        ConfigCase{"FinalRateTracedSigned", kKeyLine + "\"BaudRate\"=dword:80000000\n\"UseFlowControl\"=dword:1\n",
                   Defaults(0x80000000u), Lines(0, INT32_MIN), 1},
        ConfigCase{"MissingFinalRateIs115200", kKeyLine + "\"PortNumber\"=dword:7\n\"UseFlowControl\"=dword:1\n",
                   With(Defaults(115200), [](Settings& s) { s.port_number = 7; }), Lines(0, 115200), 1},
        ConfigCase{"OversizedFinalRateIs115200",
                   kKeyLine + "\"BaudRate\"=hex:00,10,0e,00,00\n\"UseFlowControl\"=dword:1\n", Defaults(115200),
                   Lines(0, 115200), 1},
        ConfigCase{"ShortNumbersAreZeroExtended",
                   kKeyLine + "\"PortNumber\"=hex:04\n\"BaudRate\"=hex:40,42,0f\n\"UseFlowControl\"=hex:01\n",
                   With(Defaults(1000000), [](Settings& s) { s.port_number = 4; }), Lines(0, 1000000), 1},
        ConfigCase{"NameOf254CharactersReadWhole",
                   kKeyLine + kMinimal + "\"DownloadFileName\"=\"" + Name(254) + "\"\n", Named(Name(254)),
                   Lines(0, 921600), 1},
        ConfigCase{"NameOf255CharactersIsOversized",
                   kKeyLine + kMinimal + "\"DownloadFileName\"=\"" + Name(255) + "\"\n", Defaults(), Lines(0, 921600),
                   1},
        ConfigCase{"ExpandableNameUsedAsStored",
                   kKeyLine + kMinimal + "\"DownloadFileName\"=hex(2):25,00,54,00,25,00,2f,00,62,00,00,00\n",
                   Named("%T%/b"), Lines(0, 921600), 1},
        ConfigCase{"AbsentKey", "[HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig]\n" + kMinimal, Settings{}, {}, 0},
        ConfigCase{"KeyUnderAnotherRoot",
                   "[HKEY_CURRENT_USER\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\n" + kMinimal, Settings{}, {}, 0}),
    [](const testing::TestParamInfo<ConfigCase>& row) { return std::string(row.param.name); });

// The sample hive of the repository holds the settings the demo runs with.
TEST(SampleHive, HoldsTheDemoSettings) {
  krt_test::MachineHiveAt at(KRT_SAMPLES_DIR "/registry.reg");
  krt_test::HiveErrors errors;
  // This test has no fixture, so it resets the globals and the sink itself.
  cfg = TransportConfig{};
  std::memset(size_probe_path, 0, sizeof(size_probe_path));
  platform::SetDebugOutputSink([](std::string_view) {});

  EXPECT_EQ(ReadConfig(), 1);
  platform::SetDebugOutputSink({});

  EXPECT_EQ(Read(), (Settings{0, 7, 921600, 115200, 1, 0, 0, 8, "/tmp/krt61xinit-demo/download.bin",
                              "/tmp/krt61xinit-demo/download.bin"}));
  const platform::HiveKey* ports = platform::LoadMachineHive()->FindKey("HARDWARE\\DEVICEMAP\\SERIALCOMM");
  ASSERT_NE(ports, nullptr);
  ASSERT_NE(ports->FindValue("/tmp/krt61xinit-demo/ttyKRT"), nullptr);
  // COM7 matches the port number 7 read above, so the device map and the settings name the same
  // port.
  EXPECT_EQ(ports->FindValue("/tmp/krt61xinit-demo/ttyKRT")->Text(), "COM7");
  EXPECT_TRUE(errors.lines.empty());
}

}  // namespace
