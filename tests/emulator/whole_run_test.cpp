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
#include "platform/posix/hive.h"
#include "transport/client.h"
#include "transport/hci.h"
#include "tests/support/hive_file.h"
#include "tests/support/system_fixture.h"

namespace emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Looked for in the debug trace, whereas the failure text below is looked for in the message box.
constexpr char kConfiguredOk[] = "7731 board has been configured OK";
constexpr char kConfigurationFailed[] = "7731 board configuration has failed";
constexpr uint32_t kFinalRate = 921600;
constexpr size_t kImageBytes = 2000;

// Runs the application against an in-process controller and keeps its debug output and message
// boxes as text. The clock, the sinks and the system records are process-wide, so they are set
// before each test and put back after it.
class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    krt_test::ResetSystemRecords();
    platform::SetClock(&clock_);
    platform::SetDebugOutputSink([this](std::string_view text) { trace_ += text; });
    platform::SetMessageBoxSink([this](std::string_view text) { boxes_ += text; });
    platform::ResetMessageBoxCount();
    // The process id keeps test processes that run at the same time out of each other's image and
    // hive files.
    dir_ = std::filesystem::temp_directory_path() / ("krt_whole_run_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    image_ = MakeDownloadImage(kImageBytes);
    image_path_ = (dir_ / "image.bin").string();
    std::ofstream(image_path_, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()),
                                                        static_cast<std::streamsize>(image_.size()));
  }
  void TearDown() override {
    controller_.reset();
    // The sinks and the clock point into this fixture, so they are taken out before its members
    // are destroyed.
    platform::SetDebugOutputSink(nullptr);
    platform::SetMessageBoxSink(nullptr);
    platform::SetClock(nullptr);
    ::unsetenv(platform::kMachineHiveVariable);
    std::filesystem::remove_all(dir_);
    krt_test::ResetSystemRecords();
  }

  // Must come before RunOnce or OpenWithSettings, since the controller has to stand behind the
  // device name by the time the device is opened.
  void Start(ControllerSettings settings) {
    controller_ = std::make_unique<InProcessController>(std::move(settings));
    controller_->Register(QUENTRAL_DEVICE_NAME);
  }

  // Writes the settings the application will read. BaudRate is the final rate and StartBaudRate
  // the one it begins with. The hive and the image lie in dir_, so both go when TearDown removes
  // the directory.
  void UseSettings(uint32_t start_rate, uint32_t final_rate) {
    krt_test::UseSettingsHive((dir_ / "registry.reg").string(),
                              {{"Type", 0u}, {"PortNumber", 3u}, {"BaudRate", final_rate},
                               {"StartBaudRate", start_rate}, {"UseFlowControl", 0u}, {"StopBits", 0u},
                               {"Parity", 0u}, {"ByteSize", 8u}, {"DownloadFileName", image_path_}});
  }

  // Clears the records and the texts first, so a second run is judged by its own output alone. The
  // controller is not reset and keeps its image and rate from one run to the next.
  void RunOnce() {
    krt_test::ResetSystemRecords();
    trace_.clear();
    boxes_.clear();
    CBringUpApp app;
    // InitInstance is expected to return false after a good run and after a failed one, so the
    // outcome has to be read from the trace and the boxes. Either way no device handle and no
    // attached target may be left.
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

struct RunCase {
  const char* name;
  uint32_t start_rate;
  // Zero in every row but start_106338, where the controller is set to 115200 after the launch.
  // The trace must then show COM3 opened at 106338 and also at 115200.
  uint32_t post_launch_rate;
  Faults faults;
  bool configured;
  std::vector<std::string> trace_has;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class WholeRunPath : public WholeRun, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WholeRunPath, EndsAsExpected) {
  const RunCase& c = GetParam();
  ControllerSettings s;
  s.start_rate = c.start_rate;
  s.post_launch_rate = c.post_launch_rate;
  s.faults = c.faults;
  Start(s);
  UseSettings(c.start_rate, kFinalRate);
  RunOnce();
  for (const std::string& line : c.trace_has) EXPECT_THAT(trace_, HasSubstr(line));

  const Report r = controller_->report();
  if (c.configured) {
    EXPECT_THAT(trace_, HasSubstr(kConfiguredOk));
    EXPECT_EQ(platform::MessageBoxCount(), 0) << boxes_;
    uint64_t records = 0;
    // The expected checksum and record count are worked out from the image itself and compared
    // with what the controller received, so a lost, repeated or altered record shows up.
    EXPECT_EQ(r.image_checksum, WriteRecordChecksum(image_, &records));
    EXPECT_EQ(r.write_records, records);
    EXPECT_EQ(r.launch_address, kImageLoadAddress);
    EXPECT_TRUE(r.loaded);
    EXPECT_EQ(r.line.rate, kFinalRate);
  } else {
    EXPECT_THAT(boxes_, HasSubstr(kConfigurationFailed));
    EXPECT_EQ(platform::MessageBoxCount(), 1);
    EXPECT_FALSE(r.loaded);
  }
  // Holds for failed runs too: a run that gives up still has to end the one session it began.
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

// The silent row needs a second HCI_RESET in the trace, which shows that an unanswered reset is
// tried again before the run fails.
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
  UseSettings(115200, kFinalRate);
  RunOnce();
  ASSERT_THAT(trace_, HasSubstr(kConfiguredOk));
  // Remembers how many commands the first run took, because the controller's list keeps growing
  // over both runs.
  const size_t commands_before = controller_->report().commands.size();

  RunOnce();  // the same controller, still at its final rate
  EXPECT_EQ(platform::MessageBoxCount(), 0) << boxes_;
  // The second run finds the controller loaded, so it must neither download nor report a fresh
  // configuration.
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
  // Fills the application's global settings and device handle directly, in place of the hive. A
  // failed ASSERT here leaves only this helper and not the test that called it.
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
  // Closes the handle while the controller behind it still exists; the base class releases the
  // controller.
  void TearDown() override {
    if (device_handle != INVALID_HANDLE_VALUE) CloseHandle(device_handle);
    WholeRun::TearDown();
  }
};

TEST_F(DirectRun, DownloadDeliversTheWholeImage) {
  Start({});
  OpenWithSettings(115200, kFinalRate);
  // The steps are called one by one, so the test picks the start rate itself before AddTarget
  // opens the line with it. The reset handshake then has to succeed before the download.
  cfg.baud_rate = cfg.start_baud_rate;
  ASSERT_TRUE(AddTarget(cfg, &target_id));
  ASSERT_TRUE(ResetController());
  ASSERT_TRUE(DownloadConfigData());
  RemoveTarget(target_id);

  const Report r = controller_->report();
  uint64_t records = 0;
  EXPECT_EQ(r.image_checksum, WriteRecordChecksum(image_, &records));
  EXPECT_EQ(r.write_records, records);
  // Every write record carries a four-byte address ahead of its data, so the bytes received exceed
  // the image by 4 for each record.
  EXPECT_EQ(r.write_bytes, kImageBytes + 4 * records);
  EXPECT_TRUE(r.loaded);
  EXPECT_THAT(trace_, HasSubstr("GetHCIEvent() bytes_read=6"));
  // Handshake: one 150 ms pause; minidriver step: 5000 + 100 + 100 ms.
  EXPECT_EQ(clock_.NowMillis(), 150u + 5200u);
}

TEST_F(DirectRun, VerifyLoadedAnswersOnlyAtTheControllersRate) {
  ControllerSettings s;
  // Nothing is downloaded in this test. The controller merely listens at the final rate, and that
  // is enough for VerifyLoaded, which judges by an answer at that rate.
  s.start_rate = kFinalRate;
  Start(s);
  OpenWithSettings(115200, kFinalRate);
  EXPECT_TRUE(VerifyLoaded());
  // Now the host asks at 115200 while the controller stays at 921600, so the wait runs out. The
  // target must be detached after this failure as well.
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
  // The numbers are hexadecimal: six bytes read, event 0x0E (Command Complete) and status 0x0C
  // (Command Disallowed). After this refusal no write record may follow.
  EXPECT_THAT(trace_, HasSubstr("Download command failed 6 e c"));
  RemoveTarget(target_id);
  EXPECT_EQ(controller_->report().write_records, 0u);
}

}  // namespace
}  // namespace emulator
