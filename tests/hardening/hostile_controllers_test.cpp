// Controllers that misbehave in every way a line can: each run ends within
// the run's bound, with the message its outcome calls for, with nothing left
// attached.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/bringup_app.h"
#include "bringup/reset.h"
#include "emulator/download_image.h"
#include "emulator/inprocess.h"
#include "platform/posix/hive.h"
#include "tests/support/hive_file.h"
#include "tests/support/run_bound.h"
#include "tests/support/system_fixture.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace krt_test {
namespace {

namespace fs = std::filesystem;

constexpr char kConfigurationFailed[] = "7731 board configuration has failed";
constexpr char kVerificationFailed[] = "7731 board verification has failed";

struct Hostile {
  const char* name;
  emulator::Faults faults;
  const char* box;  // nullptr: the run succeeds
};

void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }

emulator::Faults Stream() {
  emulator::Faults f;
  f.stream = true;
  return f;
}
// An unrelated event every few milliseconds, and never an answer.
emulator::Faults Babbling() {
  emulator::Faults f = Stream();
  f.silent = true;
  return f;
}
emulator::Faults Noise() {
  emulator::Faults f;
  f.noise = true;
  return f;
}
emulator::Faults Slow(uint32_t ms) {
  emulator::Faults f;
  f.slow_ms = ms;
  return f;
}
emulator::Faults WrongStatus(uint16_t opcode) {
  emulator::Faults f;
  f.wrong_status_opcode = opcode;
  return f;
}
emulator::Faults HangUpAfter(uint64_t bytes) {
  emulator::Faults f;
  f.hangup_after_bytes = bytes;
  return f;
}

const Hostile kHostile[] = {
    {"never_ending_unrelated_events", Stream(), kConfigurationFailed},
    // Each reset attempt reads wrong events until its ceiling, then gives up.
    {"babbling_and_never_answering", Babbling(), kConfigurationFailed},
    {"noise_before_every_answer", Noise(), nullptr},
    // The records' answers come later than their bound after the last record:
    // the download fails before the rate command, which would leave the
    // controller at the final rate without knowing it took its image.
    {"replies_slower_than_the_wait", Slow(2500), kConfigurationFailed},
    // Answers that take a while, but each within the bound, are waited for.
    {"replies_slower_than_usual", Slow(50), nullptr},
    // Every write, or the launch, answered with an error status: never configured.
    {"refuses_every_record", WrongStatus(HCI_OP_VS_WRITE_RAM), kConfigurationFailed},
    {"refuses_the_launch", WrongStatus(HCI_OP_VS_LAUNCH_RAM), kConfigurationFailed},
    // The line goes dead: the next read fails and the sequence gives up.
    {"hang_up_in_the_middle_of_the_download", HangUpAfter(2000), kConfigurationFailed},
    {"hang_up_before_anything", HangUpAfter(1), kConfigurationFailed},
};

class HostileControllerTest : public SystemTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    platform::UnregisterDevice(QUENTRAL_DEVICE_NAME);
    dir_ = fs::temp_directory_path() / ("krt-hostile-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::create_directories(dir_);
    const std::string download = (dir_ / "download.bin").string();
    const std::vector<uint8_t> image = emulator::MakeDownloadImage(4000);
    std::ofstream(download, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    UseSettingsHive((dir_ / "registry.reg").string(),
                    {{"PortNumber", 3u}, {"BaudRate", 921600u}, {"StartBaudRate", 115200u},
                     {"DownloadFileName", download}});
  }
  void TearDown() override {
    controller_.reset();
    SystemTest::TearDown();
    ::unsetenv(platform::kMachineHiveVariable);
    fs::remove_all(dir_);
  }

  std::unique_ptr<emulator::InProcessController> controller_;
  fs::path dir_;
};

TEST_P(HostileControllerTest, EndsWithinTheBoundWithTheRightMessage) {
  emulator::ControllerSettings settings;
  settings.faults = GetParam().faults;
  controller_ = std::make_unique<emulator::InProcessController>(settings);
  controller_->Register(QUENTRAL_DEVICE_NAME);

  char command_line[] = "";
  const int exit_status = AfxWinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT);

  EXPECT_LE(clock_.NowMillis(), kRunBoundMs);
  if (GetParam().box == nullptr) {
    EXPECT_TRUE(boxes().empty()) << boxes().front();
    EXPECT_EQ(exit_status, 0);
    EXPECT_TRUE(controller_->report().loaded);
  } else {
    EXPECT_EQ(boxes(), std::vector<std::string>{GetParam().box});
    EXPECT_EQ(exit_status, 1);
    if (GetParam().box == std::string(kConfigurationFailed)) {
      EXPECT_EQ(controller_->report().line.rate, 115200u) << "the rate command went out";
    }
  }
  EXPECT_FALSE(controller_->target_attached());
  EXPECT_EQ(platform::OpenDeviceHandleCount(), 0);
  EXPECT_EQ(controller_->counts().ends, 1);
}

INSTANTIATE_TEST_SUITE_P(Controllers, HostileControllerTest, ::testing::ValuesIn(kHostile),
                         [](const auto& row) { return std::string(row.param.name); });

// Events longer than the room: the driver cuts them to the size offered.
using OversizedEventTest = SystemTest;

TEST_F(OversizedEventTest, EventsLongerThanTheRoomAreCutToIt) {
  OpenDevice();
  cfg.baud_rate = cfg.final_baud_rate = 115200;
  cfg.byte_size = 8;
  ASSERT_EQ(AddTarget(cfg, &target_id), 1);
  Bytes huge(HCI_MAX_EVENT_PACKET, 0xEE);
  huge[0] = 0xFF;
  huge[1] = 0xFF;
  Reply reply;
  reply.events = {huge, huge, CommandComplete(HCI_OP_RESET)};
  driver().script().replies[HCI_OP_RESET] = reply;
  for (int i = 0; i < 3; ++i) driver().QueueEvent(huge);
  EXPECT_EQ(ResetController(), 1);
  for (const Request& r : driver().RequestsWithCode(IOCTL_GET_HCI_EVENT)) EXPECT_LE(r.output.size(), 80u);
  RemoveTarget(target_id);
}

}  // namespace
}  // namespace krt_test
