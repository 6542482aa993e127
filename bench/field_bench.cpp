// KRT61xFieldBench: how soon a controller is there for the machine, in the
// field guest under systemd and udev: from plugging its adapter in to hci0
// powered, and from the wake-up after a suspend (the controller lost its
// image meanwhile) to hci0 answering again. Each against its floor: the
// pauses, reply waits and wire times that a full bring-up must take (the
// same schedule as the bench's pty runs, at the field cases' 115200 ->
// 921600 with the default download file). The goal is the floor + 2 s.
// Runs the field cases that measure the spans (KRT_FIELD_TIMINGS) and
// judges nothing in them: this is a benchmark, not a test.
//
//   KRT61xFieldBench --field-tests PATH [--out PATH]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/schedule.h"
#include "emulator/download_image.h"
#include "transport/hci.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStartRate = 115200;  // the field cases' hives
constexpr uint32_t kFinalRate = 921600;
// What the guest's serial driver queues from a writer before it holds it
// back (the serial core's transmit buffer, a page).
constexpr uint64_t kTtyQueueBytes = 4096;
constexpr double kGoalMarginSeconds = 2.0;
constexpr double kMillisPerSecond = 1000.0;
constexpr char kCases[] =
    "Guest/HotplugTest.Case/PlugUnplugReplug:Guest/FieldTest.Case/BootServiceBringsUpThenHandsOff";

struct Span {
  std::string case_name;
  std::string what;
};
// The spans that have the full bring-up's floor.
const Span kSpans[] = {
    {"PlugUnplugReplug", "plug -> hci0 powered"},
    {"PlugUnplugReplug", "replug (controller unloaded) -> hci0 powered"},
    {"BootServiceBringsUpThenHandsOff", "resume -> hci0 answering"},
};

// Where the plug's time goes, shown beside it.
const Span kPlugParts[] = {
    {"PlugUnplugReplug", "plug -> the bring-up's first line"},
    {"PlugUnplugReplug", "plug -> the hand-off starts"},
    {"PlugUnplugReplug", "unplug -> both units inactive"},
};

// The download's records: each an HCI command packet, one after the other.
uint64_t Records(const std::vector<uint8_t>& image) {
  uint64_t records = 0;
  for (size_t at = 0; at + HCI_COMMAND_HEADER_SIZE <= image.size(); ++records) {
    at += HCI_COMMAND_HEADER_SIZE + image[at + HCI_COMMAND_HEADER_SIZE - 1];
  }
  return records;
}

std::map<std::string, double> ReadTimings(const fs::path& path) {
  std::map<std::string, double> timings;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string case_name, what, seconds;
    if (std::getline(fields, case_name, '\t') && std::getline(fields, what, '\t') && std::getline(fields, seconds)) {
      timings[case_name + "\t" + what] = std::strtod(seconds.c_str(), nullptr);
    }
  }
  return timings;
}

}  // namespace

int main(int argc, char** argv) {
  std::string field_tests;
  std::string out_path = "build/bench/field.json";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--field-tests") == 0) field_tests = argv[i + 1];
    else if (std::strcmp(argv[i], "--out") == 0) out_path = argv[i + 1];
  }
  if (field_tests.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: KRT61xFieldBench --field-tests PATH [--out PATH]\n");
    return 2;
  }
  const std::vector<uint8_t> image = emulator::MakeDownloadImage(emulator::kDefaultImageDataBytes);
  const bench::Schedule schedule =
      bench::MandatedSchedule(kStartRate, kFinalRate, image.size(), Records(image), kTtyQueueBytes);
  const double floor_s = schedule.TotalMillis() / kMillisPerSecond;

  const fs::path timings_path = fs::temp_directory_path() / ("krt61xinit-field-bench-" + std::to_string(getpid()));
  fs::remove(timings_path);
  const std::string command = "KRT_FIELD_TIMINGS='" + timings_path.string() + "' '" + field_tests +
                              "' --gtest_filter='" + kCases + "' > '" + timings_path.string() + ".log' 2>&1";
  std::printf("Field guest: %s (the guest's console in %s.log)\n", kCases, timings_path.c_str());
  const int status = std::system(command.c_str());
  const std::map<std::string, double> timings = ReadTimings(timings_path);

  std::printf("Floor of a full bring-up %u -> %u bit/s, %zu-byte download file:\n", kStartRate, kFinalRate,
              image.size());
  for (const bench::ScheduleStep& step : schedule.steps) std::printf("     %-56s %10.3f ms\n", step.what.c_str(), step.millis);
  std::printf("  floor %.3f s, goal floor + %.1f s = %.3f s\n\n", floor_s, kGoalMarginSeconds,
              floor_s + kGoalMarginSeconds);
  std::printf("  %-48s %10s %10s %10s\n", "span", "measured", "over floor", "goal");
  std::string json = "{\"floor_s\": " + std::to_string(floor_s) + ", \"goal_margin_s\": " +
                     std::to_string(kGoalMarginSeconds) + ", \"field_tests_status\": " + std::to_string(status) +
                     ", \"spans\": [";
  bool first = true;
  for (const Span& span : kSpans) {
    const auto it = timings.find(span.case_name + "\t" + span.what);
    const bool measured = it != timings.end();
    const double seconds = measured ? it->second : 0;
    const char* verdict = !measured ? "not measured" : seconds <= floor_s + kGoalMarginSeconds ? "met" : "MISSED";
    std::printf("  %-48s %9.3fs %9.3fs %10s\n", span.what.c_str(), seconds, seconds - floor_s, verdict);
    json += std::string(first ? "" : ", ") + "{\"span\": \"" + span.what + "\", \"measured_s\": " +
            std::to_string(seconds) + ", \"over_floor_s\": " + std::to_string(seconds - floor_s) +
            ", \"verdict\": \"" + verdict + "\"}";
    first = false;
  }
  json += "]";
  std::printf("\n  where it goes (no goal):\n");
  for (const Span& span : kPlugParts) {
    const auto it = timings.find(span.case_name + "\t" + span.what);
    if (it == timings.end()) continue;
    std::printf("  %-48s %9.3fs\n", span.what.c_str(), it->second);
    json += ", \"" + span.what + "\": " + std::to_string(it->second);
  }
  json += "}\n";
  fs::create_directories(fs::path(out_path).parent_path());
  std::ofstream(out_path) << json;
  std::printf("\nfigures written to %s\n", out_path.c_str());
  fs::remove(timings_path);
  return status == 0 ? 0 : 1;
}
