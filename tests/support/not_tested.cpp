/*
 * Reports a check that cannot run here as a failure when CI is "true", else as a printed line that
 * KRT_SKIP_LOG can also collect; the caller still has to leave the test itself.
 */
#include "tests/support/not_tested.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>

namespace krt_test {
namespace {

bool InContinuousIntegration() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace

void NotTested(const std::string& what) {
  // Null when no test is running, hence the fallback name.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string where = test ? std::string(test->test_suite_name()) + "." + test->name() : "a test";
  if (InContinuousIntegration()) {
    ADD_FAILURE() << "cannot run in CI: " << what;
    return;
  }
  std::cout << "skipped: " << where << " not tested: " << what << std::endl;
  if (const char* log = std::getenv("KRT_SKIP_LOG"); log != nullptr && *log != '\0') {
    std::ofstream(log, std::ios::app) << where << " not tested: " << what << "\n";
  }
}

}  // namespace krt_test
