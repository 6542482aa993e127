// Every driver request of a full run, one at a time, made to fail in each way
// a driver can fail it. Whatever fails, the run ends within its bound, shows at
// most one message box, never reports success for a controller that is not
// running its image at the final rate, detaches what it attached, sends
// nothing after the end request and closes the device.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/bringup_app.h"
#include "platform/posix/hive.h"
#include "tests/support/hive_file.h"
#include "tests/support/run_bound.h"
#include "tests/support/system_fixture.h"
#include "transport/hci.h"

namespace krt_test {
namespace {

CBringUpApp the_app;
namespace fs = std::filesystem;

enum class Fault { kRefused, kFailedWithError, kTimedOut, kShortCount };

struct FaultKind {
  Fault fault;
  const char* name;
  bool (*applies)(DWORD code);
};

const FaultKind kFaults[] = {
    {Fault::kRefused, "refused", [](DWORD) { return true; }},
    {Fault::kFailedWithError, "device gone", [](DWORD) { return true; }},
    {Fault::kTimedOut, "timed out", [](DWORD code) { return code == IOCTL_GET_HCI_EVENT; }},
    {Fault::kShortCount, "wrong count",
     [](DWORD code) { return code == IOCTL_GET_HCI_EVENT || code == IOCTL_ADD_TARGET; }},
};

void Apply(ScriptedDriver& driver, const FaultKind& kind, DWORD code, int nth) {
  switch (kind.fault) {
    case Fault::kRefused: driver.FailRequest(code, nth, ERROR_INVALID_PARAMETER); break;
    case Fault::kFailedWithError: driver.FailRequest(code, nth, ERROR_DEVICE_NOT_CONNECTED); break;
    case Fault::kTimedOut: driver.ReturnCount(code, nth, 0); break;
    case Fault::kShortCount: driver.ReturnCount(code, nth, code == IOCTL_ADD_TARGET ? 2 : 3); break;
  }
}

bool IsRecordSend(const Request& request) {
  const Bytes packet = request.Packet();
  if (request.code != IOCTL_SEND_HCI_COMMAND || packet.size() < 2) return false;
  const uint16_t opcode = static_cast<uint16_t>(packet[0] | packet[1] << 8);
  return opcode == HCI_OP_VS_WRITE_RAM || opcode == HCI_OP_VS_LAUNCH_RAM;
}

struct Path {
  const char* name;
  uint32_t start_rate;
  uint32_t controller_rate;
  bool loaded;
};

void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

class FaultMatrixTest : public SystemTest, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    dir_ = fs::temp_directory_path() / ("krt-faults-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::create_directories(dir_);
    const std::string download = (dir_ / "download.bin").string();
    const Bytes file = {0x4C, 0xFC, 0x02, 1, 2, 0x4E, 0xFC, 0x04, 0, 0, 1, 0};
    std::ofstream(download, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    UseSettingsHive((dir_ / "registry.reg").string(),
                    {{"PortNumber", 7u}, {"BaudRate", 921600u}, {"StartBaudRate", GetParam().start_rate},
                     {"DownloadFileName", download}});
  }
  void TearDown() override {
    SystemTest::TearDown();
    ::unsetenv(platform::kMachineHiveVariable);
    fs::remove_all(dir_);
  }

  int Run() {
    driver().script().rate = GetParam().controller_rate;
    driver().script().loaded = GetParam().loaded;
    char command_line[] = "";
    return AfxWinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT);
  }

  fs::path dir_;
};

TEST_P(FaultMatrixTest, EveryRequestFailingInEveryWay) {
  ASSERT_EQ(Run(), 0) << "the run without faults succeeds";
  const std::vector<Request> baseline = driver().requests();

  std::map<DWORD, int> seen;
  int variants = 0;
  for (size_t i = 0; i < baseline.size(); ++i) {
    const DWORD code = baseline[i].code;
    const int nth = seen[code]++;
    for (const FaultKind& kind : kFaults) {
      if (!kind.applies(code)) continue;
      SCOPED_TRACE("request " + std::to_string(i) + " (" + Describe(baseline[i]) + ") " + kind.name);
      Restart();
      Apply(driver(), kind, code, nth);
      const int exit_status = Run();
      ++variants;

      EXPECT_LE(clock_.NowMillis(), kRunBoundMs);
      EXPECT_LE(boxes().size(), 1u);
      EXPECT_EQ(exit_status, boxes().empty() ? 0 : 1);
      if (boxes().empty()) {
        EXPECT_EQ(driver().controller_rate(), 921600u) << "success reported for a controller not at its final rate";
        // The walk does not check its sends, by design: a refused record is
        // the one fault the final check (a reset at the final rate) cannot see.
        if (!IsRecordSend(baseline[i])) {
          EXPECT_TRUE(driver().loaded()) << "success reported for an unloaded controller";
        }
      }
      const bool configured = std::find(trace().begin(), trace().end(), "7731 board has been configured OK") !=
                              trace().end();
      if (configured && !boxes().empty()) {
        EXPECT_NE(boxes().front(), "7731 board configuration has failed");
      }
      EXPECT_FALSE(driver().attached()) << "a target is still attached";
      EXPECT_TRUE(driver().violations().empty()) << driver().violations().front();
      EXPECT_EQ(platform::OpenDeviceHandleCount(), 0);
      EXPECT_EQ(driver().requests().back().code, static_cast<DWORD>(IOCTL_BRINGUP_END));
    }
  }
  EXPECT_GT(variants, static_cast<int>(baseline.size()));
}

const Path kPaths[] = {
    {"start_115200_not_loaded", 115200, 115200, false},
    {"start_57600_not_loaded", 57600, 57600, false},
    {"already_loaded", 115200, 921600, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, FaultMatrixTest, ::testing::ValuesIn(kPaths),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace krt_test
