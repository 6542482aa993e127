// Standard error as the run writes to it: a reader that takes nothing holds a
// writer up only for the budget, in all; the lines beyond it are counted, and
// the count is said before the next line the stream takes again.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/error_stream.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPipeSize = 4096;  // the smallest a pipe takes: it fills after a few lines
constexpr auto kBudget = 50ms;
// Far beyond the budget, far below what a blocking writer would wait (for ever).
constexpr auto kGenerous = 10s;

class LineStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the program ignores it
    ASSERT_EQ(::pipe(fds_), 0);
    ASSERT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, kPipeSize), kPipeSize);
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string Drain() {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<size_t>(n));
    return text;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LineStreamTest, AReaderThatTakesNothingCostsTheBudgetThenLinesAreCountedAndSaid) {
  platform::LineStream stream(fds_[1], kBudget);
  const std::string line(99, 'x');
  const auto started = std::chrono::steady_clock::now();
  constexpr int kLines = 500;
  for (int i = 0; i < kLines; ++i) stream.Write(line + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous);
  const uint64_t dropped = stream.dropped();
  EXPECT_GT(dropped, 0u);

  const std::string taken = Drain();
  EXPECT_EQ(taken.size() % (line.size() + 1), 0u) << "only whole lines went through";
  EXPECT_EQ(taken.size() / (line.size() + 1) + dropped, static_cast<size_t>(kLines));

  stream.Write("next\n");
  EXPECT_EQ(Drain(), "standard error: " + std::to_string(dropped) +
                         " lines were dropped: its reader took none for the 50 ms a run waits for it in all\nnext\n");
  EXPECT_EQ(stream.dropped(), 0u);

  // Once the budget is spent, a full stream costs nothing more: each line is tried once.
  for (int i = 0; i < kLines; ++i) stream.Write(line + "\n");
  EXPECT_GT(stream.dropped(), 0u);
  Drain();
  stream.SayDropped();  // at the end of the run
  EXPECT_EQ(Drain().rfind("standard error: ", 0), 0u);
  EXPECT_EQ(stream.dropped(), 0u);
}

TEST_F(LineStreamTest, AReaderThatHasGoneLosesTheLinesWithoutACount) {
  platform::LineStream stream(fds_[1], kBudget);
  ::close(fds_[0]);
  fds_[0] = -1;
  stream.Write("lost\n");
  EXPECT_EQ(stream.dropped(), 0u) << "nobody is there to be told";
}

}  // namespace
