/*
 * Checks how a COM name becomes a device path, first against a map given by hand and then against
 * one read from a registry hive on disk. The first cases go through DeviceForPort: a mapped name
 * gives its entry's device, and an unmapped COMn gives /dev/ttyS with n-1. The hive cases write a
 * temporary file, point KRT61XINIT_REGISTRY at it and call ForgetMachineHive before they resolve a
 * name, because the hive once read is kept. The variable and the kept hive belong to the process,
 * so the tests share them.
 */
#include "driver/port_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "driver/quentral_device.h"
#include "platform/posix/hive.h"
#include "tests/support/hive_file.h"

namespace {

// The lower-case com12 shows that letter case is ignored in the map too, not just in the name
// asked for.
const std::vector<driver::SerialCommEntry> kMap = {
    {"/dev/ttyUSB0", "COM3"},
    {"/dev/ttyACM1", "com12"},
};

struct PortCase {
  const char* com_name;
  std::optional<std::string> device;
};

void PrintTo(const PortCase& c, std::ostream* out) { *out << '"' << c.com_name << '"'; }

class PortMapTest : public testing::TestWithParam<PortCase> {};

TEST_P(PortMapTest, MapsComNames) { EXPECT_EQ(driver::DeviceForPort(GetParam().com_name, kMap), GetParam().device); }

// COM1 is not in the map and falls to ttyS0; cOm255 gives 255 - 1 = 254. COM0 would need ttyS-1,
// so it has no device.
INSTANTIATE_TEST_SUITE_P(Names, PortMapTest,
                         testing::Values(PortCase{"COM3", "/dev/ttyUSB0"}, PortCase{"com3", "/dev/ttyUSB0"},
                                         PortCase{"COM12", "/dev/ttyACM1"}, PortCase{"COM1", "/dev/ttyS0"},
                                         PortCase{"cOm255", "/dev/ttyS254"}, PortCase{"COM0", std::nullopt},
                                         PortCase{"COM", std::nullopt}, PortCase{"COM3x", std::nullopt},
                                         PortCase{"LPT1", std::nullopt}, PortCase{"", std::nullopt},
                                         PortCase{"COM-1", std::nullopt}),
                         [](const auto& row) {  // the COM name, letters and digits kept: "COM3", "COM_1"
                           // gtest takes letters, digits and underscores in a name, and no two
                           // alike: COM-1 becomes COM_1, apart from COM1.
                           std::string name = row.param.com_name;
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name.empty() ? std::string("Empty") : name;
                         });

TEST(PortMap, TheFirstEntryForANameWins) {
  const std::vector<driver::SerialCommEntry> twice = {{"/dev/ttyUSB0", "COM3"}, {"/dev/ttyUSB1", "COM3"}};
  EXPECT_EQ(driver::DeviceForPort("COM3", twice), "/dev/ttyUSB0");
}

}  // namespace

namespace {

// The machine's map is the SERIALCOMM key of the hive that the registry reads.
TEST(PortMap, TheHiveSerialCommKeyMapsComNames) {
  char dir[] = "/tmp/krt-port-map-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string hive = std::string(dir) + "/registry.reg";
  // The stream is a temporary, closed at the end of this statement, so the file is whole before
  // the hive is read.
  std::ofstream(hive, std::ios::binary) << krt_test::HiveText(krt_test::HiveKeys{
      {krt_test::kSerialCommKeyPath, {{"/dev/ttyUSB0", std::string("COM3")}, {"/dev/ttyACM0", 7u}}}});
  ::setenv("KRT61XINIT_REGISTRY", hive.c_str(), 1);
  platform::ForgetMachineHive();

  EXPECT_EQ(driver::ResolvePortFromHive("com3"), "/dev/ttyUSB0");
  EXPECT_EQ(driver::ResolvePortFromHive("COM4"), "/dev/ttyS3");  // not mapped
  EXPECT_EQ(driver::ResolvePortFromHive("COM7"), "/dev/ttyS6");  // a number is no COM name

  ::unsetenv("KRT61XINIT_REGISTRY");
  std::remove(hive.c_str());
  ::rmdir(dir);
}

// The run reads the map once: an edit during the run does not send its next
// attach to another device.
TEST(PortMap, AnEditDuringTheRunIsNotSeenUntilTheNextRun) {
  char dir[] = "/tmp/krt-port-map-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string hive = std::string(dir) + "/registry.reg";
  // Opening the file cuts it to nothing first, so each call leaves a map of one entry.
  auto map_com3_to = [&](const std::string& device) {
    std::ofstream(hive, std::ios::binary)
        << krt_test::HiveText(krt_test::HiveKeys{{krt_test::kSerialCommKeyPath, {{device, std::string("COM3")}}}});
  };
  map_com3_to("/dev/ttyUSB0");
  ::setenv("KRT61XINIT_REGISTRY", hive.c_str(), 1);
  platform::ForgetMachineHive();

  EXPECT_EQ(driver::ResolvePortFromHive("COM3"), "/dev/ttyUSB0");
  map_com3_to("/dev/ttyUSB1");
  EXPECT_EQ(driver::ResolvePortFromHive("COM3"), "/dev/ttyUSB0") << "the same run";
  // Dropping the kept hive stands for the start of a new run.
  platform::ForgetMachineHive();
  EXPECT_EQ(driver::ResolvePortFromHive("COM3"), "/dev/ttyUSB1") << "the next run";

  ::unsetenv("KRT61XINIT_REGISTRY");
  platform::ForgetMachineHive();
  std::remove(hive.c_str());
  ::rmdir(dir);
}

}  // namespace
