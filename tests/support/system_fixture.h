// A fixture that runs the system in-process: fresh process-wide records, a
// virtual clock, and the trace and message boxes captured.
#ifndef KRT_TESTS_SUPPORT_SYSTEM_FIXTURE_H
#define KRT_TESTS_SUPPORT_SYSTEM_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/seams.h"
#include "tests/support/scripted_driver.h"

namespace krt_test {

// Puts every process-wide record of the system back to its start value.
void ResetSystemRecords();

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the transport device as the run does.
  void OpenDevice();
  // The messages handed to the trace, without prefix and line feed.
  const std::vector<std::string>& trace() const { return trace_; }
  const std::vector<std::string>& raw_lines() const { return raw_lines_; }
  const std::vector<std::string>& boxes() const { return boxes_; }
  void ClearTrace() { trace_.clear(); raw_lines_.clear(); }

  // Starts over within one test, for tables of cases: fresh records, clock,
  // driver and captures.
  void Restart();
  ScriptedDriver& driver() { return *driver_; }
  const ScriptedDriver& driver() const { return *driver_; }

  platform::VirtualClock clock_;

 private:
  std::unique_ptr<ScriptedDriver> driver_;

  std::vector<std::string> trace_;
  std::vector<std::string> raw_lines_;
  std::vector<std::string> boxes_;
};

// The lines of `text`, one per line feed.
std::vector<std::string> Lines(const std::string& text);

}  // namespace krt_test

#endif
