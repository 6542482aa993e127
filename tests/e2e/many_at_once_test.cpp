// Many runs at once: sixteen controllers on sixteen ptys brought up side by
// side, and two runs that want the same port.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace krt_e2e {
namespace {

constexpr int kStations = 16;

std::string ComName(uint32_t port_number) { return "COM" + std::to_string(port_number); }

// How often `needle` occurs in `text`.
int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

using ManyAtOnceTest = EndToEndTest;

TEST_F(ManyAtOnceTest, SixteenControllersBroughtUpInParallelEachWithItsOwnTrace) {
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < kStations; ++i) {
    stations.push_back(std::make_unique<Station>(dir_ / ("station-" + std::to_string(i)), download_));
    // Half of them start at the odd rate, which takes the longer path.
    const uint32_t start_rate = i % 2 == 0 ? kPlainRate : kOddStartRate;
    const std::string pty = stations.back()->StartController({"--start-rate", std::to_string(start_rate)});
    stations.back()->WriteHive(start_rate, pty, static_cast<uint32_t>(i + 1));
  }
  const auto started = Clock::now();
  std::vector<Child> runs;
  for (auto& station : stations) runs.push_back(station->StartInit());

  for (int i = 0; i < kStations; ++i) {
    SCOPED_TRACE("station " + std::to_string(i));
    const RunResult run = stations[i]->FinishInit(runs[i], started);
    const std::string com = ComName(static_cast<uint32_t>(i + 1));
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_TRUE(run.Traces(kConfiguredOk)) << run.stderr_text;
    EXPECT_TRUE(run.Traces("ChangeHostBaudRate - " + com + " 921600 8,N,1,No")) << run.stderr_text;
    // Every attach in this trace is this station's own port.
    EXPECT_EQ(Occurrences(run.stderr_text, "ChangeHostBaudRate - COM"),
              Occurrences(run.stderr_text, "ChangeHostBaudRate - " + com + " "))
        << run.stderr_text;
    EXPECT_EQ(run.Boxes(), std::vector<std::string>{}) << run.stderr_text;
    const Report report = stations[i]->StopController();
    ExpectLoadedAtFinalRate(report);
    EXPECT_EQ(report.Count("\"fc2e\""), 1) << "one download only: " << report.json;
  }
}

// The line the driver writes when another run holds the port: the kernel's
// exclusive flag turns other openers away, and root, whom the flag lets in,
// sees it set; both name the run that holds it.
std::string PortInUseLine(const std::string& path, pid_t holder) {
  const std::string why = geteuid() == 0 ? "claim " + path + ": the port is in use by another program, which holds "
                                                             "it for exclusive use (TIOCEXCL): "
                                         : "open " + path + ": the port is in use by another program, which holds "
                                                            "it for exclusive use: ";
  return "QUENTRAL: cannot " + why + "pid " + std::to_string(holder) + " (KRT61xInit)";
}

// Waits until the run's trace shows `message`.
bool AwaitTrace(const Station& station, const std::string& name, const std::string& message) {
  const auto give_up = Clock::now() + kStartLimit;
  while (Clock::now() < give_up) {
    if (station.InitStderr(name).find("KRT61xInit.exe ==" + message + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ManyAtOnceTest, TwoRunsOnOnePortOneSucceedsTheOtherCannotAttach) {
  const std::string pty = station_->StartController({"--start-rate", std::to_string(kPlainRate)});
  station_->WriteHive(kPlainRate, pty);
  const auto started = Clock::now();
  Child first = station_->StartInit("first");
  const pid_t first_pid = first.pid;
  // The first run holds the port at the final rate for its shortcut check
  // (three unanswered resets), long enough for the second to start and end.
  ASSERT_TRUE(AwaitTrace(*station_, "first", "ChangeHostBaudRate - COM3 921600 8,N,1,No"))
      << station_->InitStderr("first");
  Child second_child = station_->StartInit("second");
  const RunResult second = station_->FinishInit(second_child, Clock::now(), "second");
  const RunResult first_run = station_->FinishInit(first, started, "first");

  EXPECT_EQ(first_run.status, 0) << first_run.stderr_text;
  EXPECT_TRUE(first_run.Traces(kConfiguredOk)) << first_run.stderr_text;
  EXPECT_EQ(first_run.Boxes(), std::vector<std::string>{}) << first_run.stderr_text;

  EXPECT_EQ(second.status, 1) << second.stderr_text;
  EXPECT_TRUE(second.Says(PortInUseLine(pty, first_pid))) << second.stderr_text;
  EXPECT_TRUE(second.Traces("Failed AddTarget - COM3 921600 8,N,1,No")) << second.stderr_text;
  EXPECT_TRUE(second.Traces("Failed AddTarget - COM3 115200 8,N,1,No")) << second.stderr_text;
  EXPECT_TRUE(second.Traces("1st add target failed")) << second.stderr_text;
  EXPECT_EQ(second.Boxes(), std::vector<std::string>{kConfigurationFailed}) << second.stderr_text;

  const Report report = station_->StopController();
  ExpectLoadedAtFinalRate(report);
  EXPECT_EQ(report.Count("\"fc2e\""), 1) << "one download only: " << report.json;
}

}  // namespace
}  // namespace krt_e2e
