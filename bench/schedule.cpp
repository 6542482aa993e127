#include "bench/schedule.h"

#include <algorithm>

#include "transport/hci.h"

namespace bench {
namespace {

constexpr double kBitsPerByte8N1 = 10;
constexpr double kMillisPerSecond = 1000;
constexpr uint32_t kPlainRate = 115200;
constexpr uint32_t kOddStartRate = 106338;
constexpr int kResetAttempts = 3;

// The fixed times of the run.
constexpr double kReplyWaitMs = 2000;
constexpr double kPauseAfterResetAttemptMs = 150;
constexpr double kPauseAfterFirstResetMs = 1000;
constexpr double kPauseAfterMinidriverMs = 5000;
constexpr double kPauseAroundDetachMs = 100;
constexpr double kPauseAfterDownloadMs = 1000;

// H4 sizes on the wire: the indicator byte and the packet.
constexpr uint64_t kResetBytes = 1 + HCI_COMMAND_HEADER_SIZE;
constexpr uint64_t kRateCommandBytes = 1 + HCI_COMMAND_HEADER_SIZE + 6;
constexpr uint64_t kCommandCompleteBytes = 1 + HCI_EVENT_HEADER_SIZE + 4;

// A command and its answer, one after the other on the line.
double ExchangeMillis(uint64_t command_bytes, uint32_t rate) {
  return WireMillis(command_bytes, rate) + WireMillis(kCommandCompleteBytes, rate);
}

std::string At(uint32_t rate) { return " at " + std::to_string(rate); }

}  // namespace

double WireMillis(uint64_t bytes, uint32_t rate) {
  return rate == 0 ? 0 : static_cast<double>(bytes) * kBitsPerByte8N1 * kMillisPerSecond / rate;
}

double Schedule::TotalMillis() const {
  double total = 0;
  for (const ScheduleStep& step : steps) total += step.millis;
  return total;
}

Schedule MandatedSchedule(uint32_t start_rate, uint32_t final_rate, uint64_t file_bytes, uint64_t records,
                          uint64_t queue_bytes) {
  Schedule s;
  auto add = [&s](std::string what, double millis) { s.steps.push_back({std::move(what), millis}); };
  if (start_rate != final_rate) {
    add("loaded check" + At(final_rate) + ": 3 unanswered resets",
        kResetAttempts * (kReplyWaitMs + kPauseAfterResetAttemptMs));
  }
  add("reset" + At(start_rate), ExchangeMillis(kResetBytes, start_rate) + kPauseAfterResetAttemptMs);
  add("pause after the first reset", kPauseAfterFirstResetMs);
  add("minidriver command, pause, detach and attach",
      kPauseAfterMinidriverMs + 2 * kPauseAroundDetachMs);
  // Each record travels behind its H4 indicator byte.
  const uint64_t download = file_bytes + records;
  const uint64_t queued = std::min(download, queue_bytes);
  add("download records handed over (all but the queue's)", WireMillis(download - queued, start_rate));
  add("pause after the download, or the queue's drain if longer",
      std::max(kPauseAfterDownloadMs, WireMillis(queued, start_rate)));
  if (start_rate != kPlainRate) {
    const uint32_t second = start_rate == kOddStartRate ? kPlainRate : start_rate;
    add("second reset" + At(second), ExchangeMillis(kResetBytes, second) + kPauseAfterResetAttemptMs);
  }
  // At 115200 nothing drained the records' answers, so the reply read takes
  // one of them at once; the command must still leave before the host moves.
  add("rate command" + At(start_rate), start_rate == kPlainRate ? WireMillis(kRateCommandBytes, start_rate)
                                                                 : ExchangeMillis(kRateCommandBytes, start_rate));
  add("final check" + At(final_rate), ExchangeMillis(kResetBytes, final_rate) + kPauseAfterResetAttemptMs);
  return s;
}

}  // namespace bench
