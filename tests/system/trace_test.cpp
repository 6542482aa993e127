/*
 * Drives DebugTrace and compares what the fixture captured: raw_lines() holds whole lines with
 * prefix and line feed, trace() the bare message.
 */
#include <string>

#include "trace/debug_trace.h"
#include "tests/support/system_fixture.h"

namespace krt_test {
namespace {

using TraceTest = SystemTest;

TEST_F(TraceTest, EachCallIsOneLineBehindThePrefix) {
  DebugTrace("VerifyLoaded");
  DebugTrace("");
  DebugTrace("sent HCI_RESET #%d", 2);
  ASSERT_EQ(raw_lines().size(), 3u);
  EXPECT_EQ(raw_lines()[0], "KRT61xInit.exe ==VerifyLoaded\n");
  EXPECT_EQ(raw_lines()[1], "KRT61xInit.exe ==\n");
  EXPECT_EQ(raw_lines()[2], "KRT61xInit.exe ==sent HCI_RESET #2\n");
}

TEST_F(TraceTest, A999CharacterMessageIsWrittenWhole) {
  const std::string message(999, 'm');
  DebugTrace("%s", message.c_str());
  ASSERT_EQ(raw_lines().size(), 1u);
  // 17 characters of prefix, 999 of message and one line feed make 1017.
  EXPECT_EQ(raw_lines()[0].size(), 1017u);
  EXPECT_EQ(trace()[0], message);
}

TEST_F(TraceTest, ALongerMessageIsCutTo999Characters) {
  const std::string message(5000, 'x');
  // The x's alone exceed the limit, so nothing of "tail" can appear.
  DebugTrace("%s%s", message.c_str(), "tail");
  ASSERT_EQ(raw_lines().size(), 1u);
  EXPECT_EQ(trace()[0], std::string(999, 'x'));
}

// A name from the settings reaches the trace: a terminal shows it, never obeys it.
TEST_F(TraceTest, BytesThatAreNotPrintableAreShownEscaped) {
  // ESC and CR each become four visible characters, while C3 A9, the UTF-8 form of one letter,
  // passes unchanged.
  DebugTrace("file %s", "/opt/\x1b[2Jfw\r\xc3\xa9.bin");
  ASSERT_EQ(raw_lines().size(), 1u);
  EXPECT_EQ(raw_lines()[0], "KRT61xInit.exe ==file /opt/\\x1b[2Jfw\\x0d\xc3\xa9.bin\n");
}

TEST_F(TraceTest, NothingIsWrittenWhenTheTraceIsOff) {
  // DebugTrace tests this flag before it formats anything.
  trace_enabled = 0;
  DebugTrace("VerifyLoaded");
  EXPECT_TRUE(raw_lines().empty());
}

}  // namespace
}  // namespace krt_test
