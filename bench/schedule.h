// What a bring-up's path must take on the real clock: its fixed pauses, the
// reply waits that run out, and the wire time of what it sends and is
// answered. The bench holds a measured run against it.
#ifndef KRT_BENCH_SCHEDULE_H
#define KRT_BENCH_SCHEDULE_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Wire time of `bytes` at `rate`, 8N1 (10 bits a byte), in milliseconds.
double WireMillis(uint64_t bytes, uint32_t rate);

struct ScheduleStep {
  std::string what;
  double millis;
};

struct Schedule {
  std::vector<ScheduleStep> steps;
  double TotalMillis() const;
};

// The full path against a controller that answers at `start_rate` and is not
// loaded yet: `file_bytes` of download file holding `records` write and
// launch records. A send is done once the link's transmit queue of
// `queue_bytes` has taken the record, so the pause after the download runs
// while the queue drains; the host moves to the final rate only once it has.
Schedule MandatedSchedule(uint32_t start_rate, uint32_t final_rate, uint64_t file_bytes, uint64_t records,
                          uint64_t queue_bytes);

}  // namespace bench

#endif
