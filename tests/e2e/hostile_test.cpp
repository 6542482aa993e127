// Hostile controllers on a real pty, on real time: each run ends within the
// run's bound with the outcome its controller calls for.
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/run_bound.h"

namespace krt_e2e {
namespace {

constexpr auto kRunBound = std::chrono::milliseconds(krt_test::kRunBoundMs);
// Killed only well past the bound, so that a run beyond it shows as one.
constexpr auto kHostileRunLimit = kRunBound + 30s;

struct Hostile {
  const char* name;
  std::vector<std::string> faults;
  const char* box;     // nullptr: the run succeeds
  const char* traced;  // the step where it ends, as the trace shows it
  // The download reached the controller in part, not at all, or whole.
  enum class Download { kNone, kPart, kWhole } download;
};

void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }

const Hostile kHostile[] = {
    // The reset handshake skips the unrelated events, but the minidriver
    // command reads one event only and takes an unrelated one for its reply:
    // the run gives up before any record is sent.
    {"never_ending_unrelated_events", {"--fault", "stream"}, kConfigurationFailed,
     "The KTR6128 config data failed to download", Hostile::Download::kNone},
    // The driver drops what is not a packet indicator and finds each answer
    // behind its noise: the run succeeds.
    {"noise_before_every_answer", {"--fault", "noise"}, nullptr, kConfiguredOk, Hostile::Download::kWhole},
    // The line drops a quarter into the download. The records are sent without
    // replies: the run notices at the first record the driver cannot write,
    // or, when the pty still takes them all, at the rate command.
    {"hang_up_in_the_middle_of_the_download", {"--fault", "hangup-after=4000"}, kConfigurationFailed,
     "Downloading config data using HCI_VS_WriteRAM commands", Hostile::Download::kPart},
};

class HostileOnPtyTest : public EndToEndTest, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileOnPtyTest, EndsWithinTheBoundWithTheRightMessage) {
  std::vector<std::string> options = {"--start-rate", std::to_string(kPlainRate)};
  options.insert(options.end(), GetParam().faults.begin(), GetParam().faults.end());
  station_->WriteHive(kPlainRate, station_->StartController(options));

  RunOptions run_options;
  run_options.limit = kHostileRunLimit;
  const RunResult run = station_->RunInit(run_options);
  EXPECT_LE(run.took, kRunBound) << run.stderr_text;
  EXPECT_TRUE(run.Traces(GetParam().traced)) << run.stderr_text;
  const Report report = station_->StopController();
  if (GetParam().box == nullptr) {
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.Boxes(), std::vector<std::string>{}) << run.stderr_text;
  } else {
    EXPECT_EQ(run.status, 1) << run.stderr_text;
    EXPECT_EQ(run.Boxes(), std::vector<std::string>{GetParam().box}) << run.stderr_text;
  }
  switch (GetParam().download) {
    case Hostile::Download::kNone:
      EXPECT_EQ(report.Number("write_records"), 0) << report.json;
      EXPECT_EQ(report.Get("loaded"), "false") << report.json;
      break;
    case Hostile::Download::kPart:
      EXPECT_GT(report.Number("write_records"), 0) << report.json;
      EXPECT_LT(report.Number("write_records"), image_.write_records) << report.json;
      EXPECT_EQ(report.Get("loaded"), "false") << report.json;
      break;
    case Hostile::Download::kWhole:
      ExpectLoadedAtFinalRate(report);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Controllers, HostileOnPtyTest, testing::ValuesIn(kHostile),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace krt_e2e
