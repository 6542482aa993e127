// The real program under valgrind's memcheck against the virtual controller:
// no error and no leak on the full path, the already-loaded path and two
// failing ones. The run's waits are fixed times, so the slower program still
// keeps up with the controller.
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace krt_e2e {
namespace {

struct MemcheckCase {
  const char* name;
  std::vector<std::string> controller;  // its options; empty: no controller, the port does not exist
  std::vector<int> statuses;            // one run after the other on the same controller
};

void PrintTo(const MemcheckCase& c, std::ostream* out) { *out << c.name; }

const MemcheckCase kCases[] = {
    {"full_path_then_already_loaded", {"--start-rate", "115200"}, {0, 0}},
    {"hang_up_in_the_middle_of_the_download", {"--start-rate", "115200", "--fault", "hangup-after=4000"}, {1}},
    {"no_such_port", {}, {1}},
};

std::vector<std::string> Memcheck(const fs::path& log) {
  return {KRT_VALGRIND_PROGRAM, "--error-exitcode=99", "--leak-check=full",
          "--errors-for-leak-kinds=definite,indirect", "--log-file=" + log.string()};
}

class MemcheckTest : public EndToEndTest, public testing::WithParamInterface<MemcheckCase> {};

TEST_P(MemcheckTest, NoErrorAndNoLeak) {
  const bool with_controller = !GetParam().controller.empty();
  const std::string port =
      with_controller ? station_->StartController(GetParam().controller) : (dir_ / "no-such-tty").string();
  station_->WriteHive(kPlainRate, port);
  for (size_t i = 0; i < GetParam().statuses.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const fs::path log = dir_ / ("memcheck-" + std::to_string(i) + ".log");
    RunOptions options;
    options.prefix = Memcheck(log);
    const RunResult run = station_->RunInit(options);
    const std::string report = ReadFile(log);
    EXPECT_EQ(run.status, GetParam().statuses[i]) << report << run.stderr_text;
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
  }
  if (with_controller) station_->StopController();
}

INSTANTIATE_TEST_SUITE_P(Runs, MemcheckTest, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace krt_e2e
