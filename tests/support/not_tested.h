// A check that cannot run here (a tool is missing). In CI (CI=true in the
// environment) that is a failure with a line naming what is missing; a
// developer's run skips it, saying what was not tested, and tools/run-tests
// lists it again at its end (the file named by KRT_SKIP_LOG).
#ifndef KRT_TESTS_SUPPORT_NOT_TESTED_H
#define KRT_TESTS_SUPPORT_NOT_TESTED_H

#include <gtest/gtest.h>

#include <string>

namespace krt_test {

// Fails the current test in CI; elsewhere says what was not tested, on
// standard output and in KRT_SKIP_LOG.
void NotTested(const std::string& what);

}  // namespace krt_test

// Ends the current test: a failure in CI, a skip elsewhere.
#define KRT_SKIP_UNLESS_CI(what)            \
  do {                                      \
    const std::string krt_what_ = (what);   \
    krt_test::NotTested(krt_what_);         \
    GTEST_SKIP() << krt_what_;              \
  } while (0)

#endif
