// Which instances a serial device that appears belongs to, as udev asks.
#include "handoff/instances.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "tests/support/hive_file.h"

namespace handoff {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Follows a device from its appearance to the systemd units wanted for it: a hive's file name
// gives the instance, its contents give the device, and the instances whose device matches become
// udev property lines. The InstancesNaming tests swap the hive reader for a map lookup, so their
// files need only exist under the right names. The DeviceNamedByHive test writes real hive text
// instead and reads it back.
TEST(InstanceOfHiveFile, TakesNamesThatUnitAndDeviceNamesKeepAsTheyAre) {
  // Only a final, lower-case ".reg" is taken off and inner dots stay, so "board.uart2.reg" gives
  // "board.uart2", while a name with nothing before the suffix gives no instance.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"registry.reg", "registry"},
      {"usb_adapter.reg", "usb_adapter"},
      {"board.uart2.reg", "board.uart2"},
      {"Ctl7.reg", "Ctl7"},
      {"usb-adapter.reg", std::nullopt},  // a device unit's '-' is a '/'
      {"usb adapter.reg", std::nullopt},
      {"a\nKRT61XINIT_WANTS=x.reg", std::nullopt},  // would be a property line of its own
      {".hidden.reg", std::nullopt},
      {".reg", std::nullopt},
      {"registry.reg.dpkg-old", std::nullopt},
      {"registry.REG", std::nullopt},
      {"registry", std::nullopt},
  };
  for (const auto& [file, instance] : cases) EXPECT_EQ(InstanceOfHiveFile(file), instance) << file;
}

class InstancesNamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-instances-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  // The device that each hive names, by file name.
  std::optional<std::string> DeviceOf(const fs::path& hive) const {
    // A file without an entry counts as a hive that names no device, which is what empty.reg
    // relies on.
    const auto it = devices_.find(hive.filename().string());
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Naming(const std::vector<std::string>& names) {
    return InstancesNaming(dir_, names, [this](const fs::path& hive) { return DeviceOf(hive); }, &notes_);
  }

  fs::path dir_;
  std::map<std::string, std::string> devices_;
  std::vector<std::string> notes_;
};

TEST_F(InstancesNamingTest, MatchesTheNodeOrAnyLinkAndNothingElse) {
  const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0";
  devices_ = {{"usb.reg", by_id}, {"board.reg", "/dev/ttyS1"}, {"other.reg", "/dev/ttyUSB1"}};
  for (const auto& [file, device] : devices_) Touch(file);
  Touch("empty.reg");  // names no device
  // The hive names only the by-id link, so the match comes from the third name in the list. The
  // hive for /dev/ttyUSB1 must stay out although its path differs from the node's by one digit.
  EXPECT_THAT(Naming({"/dev/ttyUSB0", "/dev/serial/by-path/pci-0000:00:04.0-usb-0:1:1.0-port0", by_id}),
              ElementsAre("usb"));
  EXPECT_THAT(Naming({"/dev/ttyS1"}), ElementsAre("board"));
  EXPECT_THAT(Naming({"/dev/ttyS2"}), IsEmpty());
  EXPECT_THAT(notes_, IsEmpty());
}

TEST_F(InstancesNamingTest, TwoHivesOnOneDeviceAreBothNamedInTheOrderOfTheirNames) {
  // Directory iteration promises no order, so the expected a before b holds only if the result is
  // sorted.
  devices_ = {{"b.reg", "/dev/ttyS1"}, {"a.reg", "/dev/ttyS1"}};
  for (const auto& [file, device] : devices_) Touch(file);
  EXPECT_THAT(Naming({"/dev/ttyS1"}), ElementsAre("a", "b"));
}

TEST_F(InstancesNamingTest, AHiveWhoseNameCannotBeAnInstanceIsSaidAndSkipped) {
  // Both files name the device that appears, but only the one ending in .reg earns a note;
  // notes.txt is passed over silently, hence exactly one note.
  devices_ = {{"usb-adapter.reg", "/dev/ttyUSB0"}, {"notes.txt", "/dev/ttyUSB0"}};
  for (const auto& [file, device] : devices_) Touch(file);
  EXPECT_THAT(Naming({"/dev/ttyUSB0"}), IsEmpty());
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_THAT(notes_[0], HasSubstr("usb-adapter.reg is no instance's hive"));
}

TEST_F(InstancesNamingTest, AMissingDirectoryHasNoInstances) {
  // TearDown removes the directory again, which is harmless because remove_all accepts a path that
  // does not exist.
  fs::remove_all(dir_);
  EXPECT_THAT(Naming({"/dev/ttyS1"}), IsEmpty());
}

TEST(DeviceNamedByHive, ReadsEachHiveAsARunWouldItsOwn) {
  char pattern[] = "/tmp/krt61xinit-hives-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const krt_test::HiveValues settings = {{"Type", 0u}, {"PortNumber", 3u}};
  std::ofstream(dir / "mapped.reg") << krt_test::HiveText(
      {{krt_test::kSettingsKeyPath, settings}, {krt_test::kSerialCommKeyPath, {{"/dev/serial/by-id/x", "COM3"}}}});
  std::ofstream(dir / "unmapped.reg") << krt_test::HiveText({{krt_test::kSettingsKeyPath, settings}});
  std::ofstream(dir / "other_type.reg") << krt_test::HiveText({{krt_test::kSettingsKeyPath, {{"Type", 1u}}}});
  std::ofstream(dir / "commented.reg") << "Windows Registry Editor Version 5.00\n\n;[HKEY_LOCAL_MACHINE\\x]\n";

  EXPECT_EQ(DeviceNamedByHive(dir / "mapped.reg"), "/dev/serial/by-id/x");
  // With no serial map in the hive, COM3 falls back to /dev/ttyS2: COM ports count from 1 and ttyS
  // nodes from 0.
  EXPECT_EQ(DeviceNamedByHive(dir / "unmapped.reg"), "/dev/ttyS2");
  EXPECT_EQ(DeviceNamedByHive(dir / "other_type.reg"), std::nullopt);
  EXPECT_EQ(DeviceNamedByHive(dir / "commented.reg"), std::nullopt);
  EXPECT_EQ(DeviceNamedByHive(dir / "missing.reg"), std::nullopt);
  // Reading the first hive again after the others shows that no earlier hive's contents or failure
  // carries over into a later read.
  EXPECT_EQ(DeviceNamedByHive(dir / "mapped.reg"), "/dev/serial/by-id/x") << "read again";
  fs::remove_all(dir);
  ::unsetenv("KRT61XINIT_REGISTRY");
}

TEST(UdevProperties, NameTheLinksAndBothUnitsOfEachInstance) {
  EXPECT_EQ(UdevProperties({}), "");
  // Each instance adds one link and two units, in the order given, separated by spaces. An empty
  // list gives no lines at all rather than properties with empty values.
  EXPECT_EQ(UdevProperties({"usb", "board"}),
            "KRT61XINIT_INSTANCES=usb board\n"
            "KRT61XINIT_LINKS=krt61xinit/usb krt61xinit/board\n"
            "KRT61XINIT_WANTS=krt61xinit@usb.service krt61xinit-attach@usb.service "
            "krt61xinit@board.service krt61xinit-attach@board.service\n");
}

}  // namespace
}  // namespace handoff
