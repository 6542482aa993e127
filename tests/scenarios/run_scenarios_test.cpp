// Whole runs of the program in-process, one row a scenario: the settings, the
// controller's behaviour, and in expected/<name>.txt the trace, the message
// boxes, the exit status and every request with its virtual time.
// KRT_UPDATE_EXPECTED=1 rewrites the expected files from what the runs do.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/bringup_app.h"
#include "platform/posix/hive.h"
#include "tests/support/hive_file.h"
#include "tests/support/system_fixture.h"
#include "transport/hci.h"

namespace krt_test {
namespace {



namespace fs = std::filesystem;

struct Scenario {
  const char* name;
  uint32_t start_rate;
  uint32_t final_rate;
  // The controller: where it listens at power-on, and how it answers.
  ControllerScript controller;
  std::function<void(ScriptedDriver&)> faults = nullptr;
  bool settings_key = true;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

Reply Silent() { return Reply{}; }

const Bytes kDownloadFile = {0x4C, 0xFC, 0x05, 1, 2, 3, 4, 5,           // write
                             0x03, 0x0C, 0x00,                          // skipped
                             0x4C, 0xFC, 0x02, 9, 9,                    // write
                             0x4E, 0xFC, 0x04, 0x00, 0x00, 0x0A, 0x00};  // launch

ControllerScript At(uint32_t rate) {
  ControllerScript c;
  c.rate = rate;
  return c;
}

ControllerScript With(ControllerScript c, uint16_t opcode, Reply reply) {
  c.replies[opcode] = std::move(reply);
  return c;
}

ControllerScript LaunchesTo(ControllerScript c, uint32_t rate) {
  c.post_launch_rate = rate;
  return c;
}

const Scenario kScenarios[] = {
    {"full_115200_to_921600", 115200, 921600, At(115200)},
    {"already_loaded", 115200, 921600, At(921600)},
    {"start_equals_final", 115200, 115200, At(115200)},
    {"start_106338", 106338, 921600, LaunchesTo(At(106338), 115200)},
    {"start_57600", 57600, 921600, At(57600)},
    {"final_57600_in_no_row", 115200, 57600, At(115200)},
    {"open_fails", 115200, 921600, At(115200), [](ScriptedDriver& d) { d.FailOpen(ERROR_FILE_NOT_FOUND); }},
    {"no_settings_key", 115200, 921600, At(115200), nullptr, false},
    {"first_attach_fails", 115200, 921600, At(115200),
     [](ScriptedDriver& d) { d.FailRequest(IOCTL_ADD_TARGET, 1, ERROR_GEN_FAILURE); }},
    {"silent_controller", 115200, 921600, At(1)},
    {"download_mode_refused", 115200, 921600,
     With(At(115200), HCI_OP_DOWNLOAD_MINIDRIVER, Reply{{CommandComplete(HCI_OP_DOWNLOAD_MINIDRIVER, 0x0C)}})},
    {"second_attach_fails", 57600, 921600, At(57600),
     [](ScriptedDriver& d) { d.FailRequest(IOCTL_ADD_TARGET, 3, ERROR_GEN_FAILURE); }},
    {"second_reset_fails", 57600, 921600, LaunchesTo(At(57600), 115200)},
    // Sends: three resets of the loaded check, the reset, the minidriver
    // command, then the records; the second write record is refused.
    {"download_record_refused", 115200, 921600, At(115200),
     [](ScriptedDriver& d) { d.FailRequest(IOCTL_SEND_HCI_COMMAND, 6, ERROR_GEN_FAILURE); }},
    {"rate_command_refused", 115200, 921600, At(115200),
     [](ScriptedDriver& d) { d.FailSendOf(HCI_OP_VS_UPDATE_UART_BAUD_RATE, ERROR_GEN_FAILURE); }},
    // The download takes every record's answer, so the reply read takes the
    // rate command's own at either start rate.
    {"rate_command_unanswered", 57600, 921600, With(At(57600), HCI_OP_VS_UPDATE_UART_BAUD_RATE, Silent())},
    {"host_rate_change_fails", 115200, 921600, At(115200),
     [](ScriptedDriver& d) { d.FailRequest(IOCTL_ADD_TARGET, 3, ERROR_GEN_FAILURE); }},
    // The controller lost download mode (a restart, a reset from elsewhere):
    // the run stops at the first answer and never sends the rate command.
    {"download_records_refused_by_the_controller", 115200, 921600,
     With(At(115200), HCI_OP_VS_WRITE_RAM, Reply{{CommandComplete(HCI_OP_VS_WRITE_RAM, HCI_STATUS_COMMAND_DISALLOWED)}})},
    // The launch answers 1500 ms after it went out: the pause after the
    // download counts from the last record's hand-over, so the rate command
    // follows that answer at once, as a queue of records would have held it.
    {"download_answers_late", 115200, 921600,
     With(At(115200), HCI_OP_VS_LAUNCH_RAM, Reply{{CommandComplete(HCI_OP_VS_LAUNCH_RAM)}, 1500})},
    {"download_launch_unanswered", 115200, 921600, With(At(115200), HCI_OP_VS_LAUNCH_RAM, Silent())},
    {"rate_command_hang_up", 115200, 921600, At(115200),
     [](ScriptedDriver& d) { d.FailSendOf(HCI_OP_VS_UPDATE_UART_BAUD_RATE, ERROR_DEVICE_NOT_CONNECTED); }},
    {"rate_reply_with_error_status", 57600, 921600,
     With(At(57600), HCI_OP_VS_UPDATE_UART_BAUD_RATE,
          Reply{{CommandComplete(HCI_OP_VS_UPDATE_UART_BAUD_RATE, 0x12)}})},
};

class RunScenarioTest : public SystemTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    dir_ = fs::temp_directory_path() / ("krt-scenario-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SystemTest::TearDown();
    ::unsetenv(platform::kMachineHiveVariable);
    fs::remove_all(dir_);
  }

  void Arrange(const Scenario& s) {
    const std::string download = (dir_ / "download.bin").string();
    std::ofstream(download, std::ios::binary)
        .write(reinterpret_cast<const char*>(kDownloadFile.data()), static_cast<std::streamsize>(kDownloadFile.size()));
    HiveValues values = {{"Type", 0u},           {"PortNumber", 7u},  {"BaudRate", s.final_rate},
                         {"StartBaudRate", s.start_rate}, {"UseFlowControl", 1u}, {"StopBits", 0u},
                         {"Parity", 0u},         {"ByteSize", 8u},    {"DownloadFileName", download}};
    const std::string hive = (dir_ / "registry.reg").string();
    if (s.settings_key) {
      UseSettingsHive(hive, values);
    } else {
      ::setenv(platform::kMachineHiveVariable, (dir_ / "absent.reg").c_str(), 1);
      platform::ForgetMachineHive();
    }
    driver().script() = s.controller;
    if (s.faults) s.faults(driver());
  }

  std::string Record(int exit_status) const {
    std::ostringstream out;
    out << "# trace\n";
    for (const std::string& line : trace()) out << line << "\n";
    out << "# message boxes\n";
    for (const std::string& box : boxes()) out << box << "\n";
    out << "# exit status " << exit_status << "\n# requests\n";
    for (const Request& r : driver().requests()) out << r.time_ms << " " << Describe(r) << "\n";
    out << "# ends at " << clock_.NowMillis() << " ms\n";
    return out.str();
  }

  fs::path dir_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_P(RunScenarioTest, MatchesItsExpectedRecord) {
  const Scenario& s = GetParam();
  Arrange(s);
  char command_line[] = "";
  const int exit_status = AfxWinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT);

  EXPECT_FALSE(driver().attached()) << "a target is still attached";
  EXPECT_TRUE(driver().violations().empty()) << driver().violations().front();
  EXPECT_EQ(platform::OpenDeviceHandleCount(), 0) << "the device was not closed";
  EXPECT_LE(boxes().size(), 1u);
  EXPECT_EQ(exit_status, boxes().empty() ? 0 : 1);

  // A row that scripts an answer is about that answer: the run must read it.
  for (const auto& [opcode, reply] : s.controller.replies) {
    if (reply.events.empty()) continue;
    const auto reads = driver().RequestsWithCode(IOCTL_GET_HCI_EVENT);
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [&](const Request& r) { return r.output == reply.events[0]; }))
        << "no read took the scripted answer to " << std::hex << opcode;
  }

  const std::string actual = Record(exit_status);
  const fs::path expected_path = fs::path(KRT_SCENARIO_DIR) / (std::string(s.name) + ".txt");
  if (std::getenv("KRT_UPDATE_EXPECTED")) {
    std::ofstream(expected_path, std::ios::binary) << actual;
    return;
  }
  const std::string expected = ReadFile(expected_path);
  if (actual != expected) {
    const fs::path actual_path = dir_ / "actual.txt";
    std::ofstream(actual_path, std::ios::binary) << actual;
    const std::string command = "diff -u '" + expected_path.string() + "' '" + actual_path.string() + "'";
    std::string diff;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char chunk[512];
      while (size_t n = std::fread(chunk, 1, sizeof(chunk), pipe)) diff.append(chunk, n);
      ::pclose(pipe);
    }
    ADD_FAILURE() << "the run differs from " << expected_path << ":\n" << diff;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, RunScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace krt_test
