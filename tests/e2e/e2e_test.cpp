// Whole runs: the full path, the already-loaded path, controllers the run
// cannot bring up, and a port that does not exist.
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace krt_e2e {
namespace {

TEST_F(EndToEndTest, FullBringUpFrom115200To921600ThenASecondRunFindsItLoaded) {
  station_->WriteHive(kPlainRate, station_->StartController({"--start-rate", std::to_string(kPlainRate)}));
  const RunResult first = station_->RunInit();
  EXPECT_EQ(first.status, 0) << first.stderr_text;
  EXPECT_TRUE(first.Traces("Downloading config data using HCI_VS_WriteRAM commands")) << first.stderr_text;
  EXPECT_TRUE(first.Traces(kConfiguredOk)) << first.stderr_text;
  EXPECT_TRUE(first.Traces("ChangeHostBaudRate - COM3 921600 8,N,1,No")) << first.stderr_text;
  // The run ends in the final check: a reset answered at the final rate.
  const std::string last_trace = first.stderr_text.substr(first.stderr_text.rfind("KRT61xInit.exe =="));
  EXPECT_EQ(last_trace, "KRT61xInit.exe ==read back HCI_RESET command complete event\n") << first.stderr_text;

  const RunResult second = station_->RunInit();
  EXPECT_EQ(second.status, 0) << second.stderr_text;
  EXPECT_TRUE(second.Traces("VerifyLoaded")) << second.stderr_text;
  EXPECT_FALSE(second.Traces("Downloading config data using HCI_VS_WriteRAM commands")) << second.stderr_text;
  EXPECT_FALSE(second.Traces(kConfiguredOk)) << second.stderr_text;

  const Report report = station_->StopController();
  ExpectLoadedAtFinalRate(report);
  EXPECT_EQ(report.Count("\"fc2e\""), 1) << "one download only: " << report.json;
}

TEST_F(EndToEndTest, FullBringUpFrom106338) {
  station_->WriteHive(kOddStartRate, station_->StartController({"--start-rate", std::to_string(kOddStartRate)}));
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_TRUE(run.Traces("ChangeHostBaudRate - COM3 106338 8,N,1,No")) << run.stderr_text;
  // After the download the controller answers at 115200, and is moved on from there.
  EXPECT_TRUE(run.Traces("ChangeHostBaudRate - COM3 115200 8,N,1,No")) << run.stderr_text;
  EXPECT_TRUE(run.Traces(kConfiguredOk)) << run.stderr_text;
  ExpectLoadedAtFinalRate(station_->StopController());
}

// Controllers that the run cannot bring up: each ends in the configuration
// failure with nothing downloaded.
struct FailingController {
  const char* name;
  std::vector<std::string> options;
  const char* traced;      // a line the run must show
  const char* not_traced;  // a line it must not
};

class FailingControllerTest : public EndToEndTest, public testing::WithParamInterface<FailingController> {};

TEST_P(FailingControllerTest, FailsTheRunWithNothingLoaded) {
  station_->WriteHive(kPlainRate, station_->StartController(GetParam().options));
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_TRUE(run.Says(kConfigurationFailed)) << run.stderr_text;
  EXPECT_TRUE(run.Traces(GetParam().traced)) << run.stderr_text;
  EXPECT_FALSE(run.Traces(GetParam().not_traced)) << run.stderr_text;
  const Report report = station_->StopController();
  EXPECT_EQ(report.Get("loaded"), "false") << report.json;
  EXPECT_EQ(report.Number("write_records"), 0) << report.json;
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, FailingControllerTest,
    testing::Values(FailingController{"at_another_start_rate", {"--start-rate", "57600"},
                                      "GetHCIEvent: Timeout waiting for HCIEvent",
                                      "read back HCI_RESET command complete event"},
                    FailingController{"refusing_download_mode",
                                      {"--start-rate", "115200", "--fault", "refuse-download"},
                                      "read back HCI_RESET command complete event",
                                      "HCI_DOWNLOAD_MINIDRIVER command was successfu"}),
    [](const testing::TestParamInfo<FailingController>& c) { return std::string(c.param.name); });

TEST_F(EndToEndTest, APortThatDoesNotExistFailsTheRunAndSaysWhy) {
  const std::string missing = (dir_ / "no-such-tty").string();
  station_->WriteHive(kPlainRate, missing);
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_TRUE(run.Says("QUENTRAL: cannot open " + missing + ": No such file or directory")) << run.stderr_text;
  EXPECT_TRUE(run.Traces("Failed AddTarget - COM3 115200 8,N,1,No")) << run.stderr_text;
  EXPECT_TRUE(run.Traces("1st add target failed")) << run.stderr_text;
  EXPECT_TRUE(run.Says(kConfigurationFailed)) << run.stderr_text;
}

}  // namespace
}  // namespace krt_e2e
