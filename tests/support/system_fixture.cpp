/*
 * Gives each test its own system in one process: records at their start values, a ScriptedDriver
 * on the fixture's clock, and sinks that collect trace lines and message boxes. SetUp installs
 * these and TearDown takes them out again, since the sinks point into the fixture. Restart does
 * both within one test.
 */
#include "tests/support/system_fixture.h"

#include <cstring>

#include "trace/debug_trace.h"
#include "config/transport_config.h"
#include "transport/client.h"

namespace krt_test {

namespace {
constexpr char kPrefix[] = "KRT61xInit.exe ==";
}

void ResetSystemRecords() {
  cfg = TransportConfig{};
  std::memset(size_probe_path, 0, sizeof(size_probe_path));
  target_id = 0;
  last_target_cfg = TransportConfig{};
  device_handle = INVALID_HANDLE_VALUE;
  trace_enabled = 1;
}

void SystemTest::SetUp() {
  ResetSystemRecords();
  driver_ = std::make_unique<ScriptedDriver>(clock_);
  platform::SetClock(&clock_);
  platform::ResetMessageBoxCount();
  platform::SetDebugOutputSink([this](std::string_view line) {
    raw_lines_.emplace_back(line);
    std::string_view message = line;
    ASSERT_TRUE(message.starts_with(kPrefix)) << line;
    ASSERT_TRUE(message.ends_with("\n")) << line;
    // sizeof counts the terminator, hence the minus one.
    message.remove_prefix(sizeof(kPrefix) - 1);
    message.remove_suffix(1);
    trace_.emplace_back(message);
  });
  platform::SetMessageBoxSink([this](std::string_view text) { boxes_.emplace_back(text); });
}

void SystemTest::TearDown() {
  // The handle is closed while the driver is still there, and only if the test has not closed it
  // already.
  if (device_handle != INVALID_HANDLE_VALUE && platform::OpenDeviceHandleCount() > 0) CloseHandle(device_handle);
  platform::SetDebugOutputSink(nullptr);
  platform::SetMessageBoxSink(nullptr);
  platform::SetClock(nullptr);
  ResetSystemRecords();
  driver_.reset();
}

void SystemTest::Restart() {
  // The qualified calls skip a subclass's overrides, so a subclass must repeat its own preparation
  // after Restart, as DownloadTest::Fresh does.
  SystemTest::TearDown();
  driver_.reset();
  clock_ = platform::VirtualClock{};
  trace_.clear();
  raw_lines_.clear();
  boxes_.clear();
  SystemTest::SetUp();
}

void SystemTest::OpenDevice() {
  device_handle = OpenTransportDevice();
  ASSERT_NE(device_handle, INVALID_HANDLE_VALUE);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace krt_test
