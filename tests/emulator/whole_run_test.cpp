// The system's whole run in-process against the virtual controller, on the
// virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/bringup_app.h"
#include "bringup/download.h"
#include "bringup/reset.h"
#include "config/transport_config.h"
#include "emulator/download_image.h"
#include "emulator/inprocess.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRegistryEnv[] = "KRT61XINIT_REGISTRY";
constexpr char kSettingsKey[] = "Software\\ZORVIAN\\BTConfig\\LocalDevice";
constexpr char kConfiguredOk[] = "7731 board has been configured OK";
constexpr char kConfigurationFailed[] = "7731 board configuration has failed";
constexpr uint32_t kFinalRate = 921600;
constexpr size_t kImageBytes = 2000;

// The CRC-32 over the parameters of the write records, as the controller collects it.
uint32_t ImageChecksum(const std::vector<uint8_t>& image, uint64_t* records) {
  uint32_t crc = 0;
  *records = 0;
  for (size_t offset = 0; offset < image.size(); offset += HCI_COMMAND_HEADER_SIZE + image[offset + 2]) {
    if (image[offset] != (HCI_OP_VS_WRITE_RAM & 0xFF)) continue;
    crc = Crc32(std::span(image).subspan(offset + HCI_COMMAND_HEADER_SIZE, image[offset + 2]), crc);
    ++*records;
  }
  return crc;
}

void ResetProcessRecords() {
  cfg = {};
  target_id = 0;
  device_handle = INVALID_HANDLE_VALUE;
  last_target_cfg = {};
  std::memset(size_probe_path, 0, sizeof(size_probe_path));
}

class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessRecords();
    platform::SetClock(&clock_);
    platform::SetDebugOutputSink([this](std::string_view text) { trace_ += text; });
    platform::SetMessageBoxSink([this](std::string_view text) { boxes_ += text; });
    platform::ResetMessageBoxCount();
    dir_ = std::filesystem::temp_directory_path() / ("krt_whole_run_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    image_ = MakeDownloadImage(kImageBytes);
    image_path_ = (dir_ / "image.bin").string();
    std::ofstream(image_path_, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()),
                                                        static_cast<std::streamsize>(image_.size()));
  }
  void TearDown() override {
    controller_.reset();
    platform::SetDebugOutputSink(nullptr);
    platform::SetMessageBoxSink(nullptr);
    platform::SetClock(nullptr);
    ::unsetenv(kRegistryEnv);
    std::filesystem::remove_all(dir_);
    ResetProcessRecords();
  }

  void Start(ControllerSettings settings) {
    controller_ = std::make_unique<InProcessController>(std::move(settings));
    controller_->Register(QUENTRAL_DEVICE_NAME);
  }

  // Points the hive at a fixture; false when the platform cannot read hives yet.
  bool UseSettings(uint32_t start_rate, uint32_t final_rate) {
    const std::string hive = (dir_ / "registry.reg").string();
    FILE* f = std::fopen(hive.c_str(), "w");
    std::fprintf(f,
                 "Windows Registry Editor Version 5.00\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\%s]\r\n"
                 "\"Type\"=dword:00000000\r\n\"PortNumber\"=dword:00000003\r\n"
                 "\"BaudRate\"=dword:%08x\r\n\"StartBaudRate\"=dword:%08x\r\n"
                 "\"UseFlowControl\"=dword:00000000\r\n\"StopBits\"=dword:00000000\r\n"
                 "\"Parity\"=dword:00000000\r\n\"ByteSize\"=dword:00000008\r\n"
                 "\"DownloadFileName\"=\"%s\"\r\n",
                 kSettingsKey, final_rate, start_rate, image_path_.c_str());
    std::fclose(f);
    ::setenv(kRegistryEnv, hive.c_str(), 1);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  void RunOnce() {
    ResetProcessRecords();
    trace_.clear();
    boxes_.clear();
    CBringUpApp app;
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(platform::OpenDeviceHandleCount(), 0);
    EXPECT_FALSE(controller_->target_attached());
  }

  platform::VirtualClock clock_;
  std::unique_ptr<InProcessController> controller_;
  std::string trace_;
  std::string boxes_;
  std::filesystem::path dir_;
  std::vector<uint8_t> image_;
  std::string image_path_;
};

#define REQUIRE_HIVE(start, final)                                                                         \
  if (!UseSettings(start, final))                                                                          \
  GTEST_SKIP() << "needs the hive reader of platform/posix/registry.cpp (issue: registry hive), which is " \
                  "not on main yet: RegOpenKeyExA reports the settings key absent"

struct RunCase {
  const char* name;
  uint32_t start_rate;
  uint32_t post_launch_rate;
  Faults faults;
  bool configured;
  std::vector<std::string> trace_has;
};

class WholeRunPath : public WholeRun, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WholeRunPath, EndsAsExpected) {
  const RunCase& c = GetParam();
  ControllerSettings s;
  s.start_rate = c.start_rate;
  s.post_launch_rate = c.post_launch_rate;
  s.faults = c.faults;
  Start(s);
  REQUIRE_HIVE(c.start_rate, kFinalRate);
  RunOnce();
  for (const std::string& line : c.trace_has) EXPECT_THAT(trace_, HasSubstr(line));

  const Report r = controller_->report();
  if (c.configured) {
    EXPECT_THAT(trace_, HasSubstr(kConfiguredOk));
    EXPECT_EQ(platform::MessageBoxCount(), 0) << boxes_;
    uint64_t records = 0;
    EXPECT_EQ(r.image_checksum, ImageChecksum(image_, &records));
    EXPECT_EQ(r.write_records, records);
    EXPECT_EQ(r.launch_address, kImageLoadAddress);
    EXPECT_TRUE(r.loaded);
    EXPECT_EQ(r.line.rate, kFinalRate);
  } else {
    EXPECT_THAT(boxes_, HasSubstr(kConfigurationFailed));
    EXPECT_EQ(platform::MessageBoxCount(), 1);
    EXPECT_FALSE(r.loaded);
  }
  EXPECT_EQ(controller_->counts().begins, 1);
  EXPECT_EQ(controller_->counts().ends, 1);
}

Faults Silent() {
  Faults f;
  f.silent = true;
  return f;
}
Faults Chatty() {
  Faults f;
  f.chatty = true;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WholeRunPath,
    ::testing::Values(
        RunCase{"full_path", 115200, 0, {}, true, {"HCI_VS_LaunchRAM(address=0x80000", "ChangeHostBaudRate - (921600)"}},
        RunCase{"start_106338", 106338, 115200, {}, true,
                {"ChangeHostBaudRate - COM3 106338 8,N,1,No", "ChangeHostBaudRate - COM3 115200 8,N,1,No"}},
        RunCase{"start_57600", 57600, 0, {}, true, {"ChangeHostBaudRate - COM3 57600 8,N,1,No"}},
        RunCase{"silent", 115200, 0, Silent(), false, {"sent HCI_RESET #2"}},
        // The unrelated event is traced in the handshake; the minidriver
        // step reads one event only and so takes it for the answer.
        RunCase{"chatty", 115200, 0, Chatty(), false,
                {"wrong event ff 01 00", "read back HCI_RESET command complete event",
                 "Download command failed 3 ff 0"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WholeRun, AlreadyLoadedControllerIsOnlyVerified) {
  Start({});
  REQUIRE_HIVE(115200, kFinalRate);
  RunOnce();
  ASSERT_THAT(trace_, HasSubstr(kConfiguredOk));
  const size_t commands_before = controller_->report().commands.size();

  RunOnce();  // the same controller, still at its final rate
  EXPECT_EQ(platform::MessageBoxCount(), 0) << boxes_;
  EXPECT_THAT(trace_, Not(HasSubstr("Downloading config data")));
  EXPECT_THAT(trace_, Not(HasSubstr(kConfiguredOk)));
  const Report r = controller_->report();
  // Two handshakes at the final rate, one reset each.
  ASSERT_EQ(r.commands.size(), commands_before + 2);
  EXPECT_EQ(r.commands.back(), HCI_OP_RESET);
}

// --- parts of the run that need no settings from the hive ---------------------

class DirectRun : public WholeRun {
 protected:
  void OpenWithSettings(uint32_t start_rate, uint32_t final_rate) {
    device_handle = OpenTransportDevice();
    ASSERT_NE(device_handle, INVALID_HANDLE_VALUE);
    cfg.port_number = 3;
    cfg.byte_size = 8;
    cfg.start_baud_rate = start_rate;
    cfg.final_baud_rate = final_rate;
    std::snprintf(cfg.download_file_name, sizeof(cfg.download_file_name), "%s", image_path_.c_str());
    std::snprintf(size_probe_path, sizeof(size_probe_path), "%s", image_path_.c_str());
  }
  void TearDown() override {
    if (device_handle != INVALID_HANDLE_VALUE) CloseHandle(device_handle);
    WholeRun::TearDown();
  }
};

TEST_F(DirectRun, DownloadDeliversTheWholeImage) {
  Start({});
  OpenWithSettings(115200, kFinalRate);
  cfg.baud_rate = cfg.start_baud_rate;
  ASSERT_TRUE(AddTarget(cfg, &target_id));
  ASSERT_TRUE(ResetController());
  ASSERT_TRUE(DownloadConfigData());
  RemoveTarget(target_id);

  const Report r = controller_->report();
  uint64_t records = 0;
  EXPECT_EQ(r.image_checksum, ImageChecksum(image_, &records));
  EXPECT_EQ(r.write_records, records);
  EXPECT_EQ(r.write_bytes, kImageBytes + 4 * records);
  EXPECT_TRUE(r.loaded);
  EXPECT_THAT(trace_, HasSubstr("GetHCIEvent() bytes_read=6"));
  // Handshake: one 150 ms pause; minidriver step: 5000 + 100 + 100 ms.
  EXPECT_EQ(clock_.NowMillis(), 150u + 5200u);
}

TEST_F(DirectRun, VerifyLoadedAnswersOnlyAtTheControllersRate) {
  ControllerSettings s;
  s.start_rate = kFinalRate;
  Start(s);
  OpenWithSettings(115200, kFinalRate);
  EXPECT_TRUE(VerifyLoaded());
  cfg.final_baud_rate = 115200;
  EXPECT_FALSE(VerifyLoaded());
  EXPECT_THAT(trace_, HasSubstr("GetHCIEvent: Timeout waiting for HCIEvent"));
  EXPECT_FALSE(controller_->target_attached());
}

TEST_F(DirectRun, RefusedDownloadModeFailsTheStep) {
  ControllerSettings s;
  s.faults.refuse_download = true;
  Start(s);
  OpenWithSettings(115200, kFinalRate);
  cfg.baud_rate = cfg.start_baud_rate;
  ASSERT_TRUE(AddTarget(cfg, &target_id));
  EXPECT_FALSE(DownloadConfigData());
  EXPECT_THAT(trace_, HasSubstr("Download command failed 6 e c"));
  RemoveTarget(target_id);
  EXPECT_EQ(controller_->report().write_records, 0u);
}

}  // namespace
}  // namespace emulator
