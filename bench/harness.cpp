// KRT61xBench: whole runs of KRT61xInit against KRT61xEmu on a pty, paced at
// the wire rate with RTS/CTS, measured from outside. Prints a table and
// writes the figures as JSON.
//
//   KRT61xBench [--out PATH] [--quick]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/hostile_hives.h"
#include "bench/process.h"
#include "bench/schedule.h"
#include "emulator/download_image.h"
#include "emulator/report_field.h"
#include "tests/support/hive_file.h"

namespace {

namespace fs = std::filesystem;
using bench::TracedRun;

// Must name the same port as kPortNumber: Hive() gives the program the number as a setting and,
// under the serial port key, maps the emulator's link to this name.
constexpr char kComName[] = "COM9";
constexpr uint32_t kPortNumber = 9;
constexpr size_t kRxBuffer = 4096;  // the controller's receive buffer behind RTS/CTS
constexpr size_t kKiB = 1024;
constexpr size_t kThroughputImage = 256 * kKiB;
constexpr size_t kBlockingImage = 1024 * kKiB;
constexpr uint32_t kScheduleStartRate = 115200;
constexpr uint32_t kScheduleFinalRate = 921600;
constexpr uint32_t kScaleRate = 3000000;
constexpr double kPercent = 100.0;
constexpr char kTracePrefix[] = "KRT61xInit.exe ==";
constexpr char kFirstRecordLine[] = "HCI_VS_WriteRAM(";
constexpr char kLaunchLine[] = "HCI_VS_LaunchRAM(";

// Goals, as fractions.
constexpr double kDownloadGoal = 0.02;
constexpr double kBlockingGoal = 0.01;  // the download to a controller whose transmit blocks
constexpr double kScheduleGoal = 0.005;
constexpr double kCpuGoal = 0.001;
constexpr long kMemoryGoalKiB = 4 * 1024;
constexpr double kFlatGoal = 0.10;  // cost per byte across file sizes, relative spread

// Filled as an aggregate: {"throughput", rate, rate, size} leaves both flags false, so a run gets
// the allocation counter or the blocking transmit only when its caller sets the flag afterwards.
struct RunConfig {
  std::string name;
  uint32_t start_rate;
  uint32_t final_rate;
  size_t image_bytes;
  bool count_allocations = false;
  bool tx_blocks = false;  // the controller's transmit waits while the host does not read
};

std::string Field(const std::string& json, const std::string& key) { return emulator::ReportField(json, key); }

// strtoull gives 0 for text that does not start with a number, so an unusable value reads as 0
// here, and DownloadOf takes that as no measurement.
uint64_t Number(const std::string& json, const std::string& key) {
  return std::strtoull(Field(json, key).c_str(), nullptr, 10);
}

// A file that cannot be opened gives an empty string and no error. For the emulator's report this
// means that loaded is not "true", so Run marks the run as failed.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Filled by ReadAllocations from the counter's report. The calls of each reported site go into
// exactly one of the five call counts; bytes are kept only for the system's direct calls.
struct Allocations {
  uint64_t system_direct = 0;  // malloc called by app/ bringup/ transport/ config/ trace/ themselves
  uint64_t system_direct_bytes = 0;
  uint64_t system_via_library = 0;  // the C library on the system's behalf (fopen, fread, ...)
  uint64_t platform = 0;
  uint64_t driver = 0;
  uint64_t other = 0;  // the runtime's start-up and anything not in our sources
  std::vector<std::string> system_sites;
};

// A run that stops early keeps its zero figures, ok stays false and failure holds the reason. The
// callers print and record such a result too, so one failed run does not end the benchmark.
struct RunResult {
  RunConfig config;
  TracedRun process;
  std::string report;
  uint64_t file_bytes = 0;
  uint64_t records = 0;
  bool ok = false;
  std::string failure;
  Allocations allocations;
};

struct Paths {
  std::string init;
  std::string emulator;
  std::string make_download;
  std::string alloc_counter;
};

// Which layer a source file belongs to.
const char* LayerOf(const std::string& file) {
  // Searched in order, and the first directory found anywhere in the path wins:
  // "/src/transport/client.cpp:40" gives "system". A path with none of them, such as a library's
  // source, ends as "other".
  static const std::array<std::pair<const char*, const char*>, 7> kLayers = {{
      {"/app/", "system"},
      {"/config/", "system"},
      {"/transport/", "system"},
      {"/bringup/", "system"},
      {"/trace/", "system"},
      {"/platform/", "platform"},
      {"/driver/", "driver"},
  }};
  for (const auto& [dir, layer] : kLayers) {
    if (file.find(dir) != std::string::npos) return layer;
  }
  return "other";
}

// The source file of the function that holds `offset` (the outermost of an inline chain).
std::map<std::string, std::string> ResolveSites(const std::string& program, const std::vector<std::string>& offsets,
                                                const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (offsets.empty()) return files;
  const fs::path list = dir / "sites.txt";
  {
    // The inner block closes the list before addr2line starts, so that the command reads it
    // complete and not partly buffered in this process.
    std::ofstream out(list);
    for (const std::string& o : offsets) out << "0x" << o << "\n";
  }
  const fs::path resolved = dir / "resolved.txt";
  // With -a each answer starts with its address line, which tells the answers apart; with -i the
  // file lines of an inline chain follow it, from the innermost function outwards.
  const std::string command = "addr2line -i -f -C -a -e '" + program + "' <'" + list.string() + "' >'" +
                              resolved.string() + "'";
  // Without addr2line, or when it fails, the map stays empty and ReadAllocations counts every site
  // as "other".
  if (std::system(command.c_str()) != 0) return files;
  std::ifstream in(resolved);
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    if (line.rfind("0x", 0) == 0) {
      current = line.substr(2);
      // addr2line pads the address with zeros and the counter's report does not, so both sides
      // drop leading zeros before they are compared: 0x0000000000001a2f becomes 1a2f.
      current.erase(0, current.find_first_not_of('0'));
      continue;
    }
    if (line.find(':') != std::string::npos && line.find('/') != std::string::npos) files[current] = line;
  }
  return files;
}

Allocations ReadAllocations(const std::string& program, const fs::path& report, const fs::path& dir) {
  Allocations a;
  struct Site {
    std::string offset;
    uint64_t calls, bytes;
    bool direct;
  };
  std::vector<Site> sites;
  std::ifstream in(report);
  Site s;
  int direct = 0;
  // Stops at the end of the report or at the first line that does not parse. A missing report
  // gives no sites, and all counts stay 0.
  while (in >> s.offset >> s.calls >> s.bytes >> direct) {
    s.direct = direct != 0;
    sites.push_back(s);
  }
  std::vector<std::string> offsets;
  for (const Site& site : sites) {
    // "-" is the counter's line for calls with no caller found in the program: it has no address
    // to resolve. The lookup below does not find it either, so its calls land in other.
    if (site.offset != "-") offsets.push_back(site.offset);
  }
  const std::map<std::string, std::string> files = ResolveSites(program, offsets, dir);
  for (const Site& site : sites) {
    std::string key = site.offset;
    key.erase(0, key.find_first_not_of('0'));
    const auto file = files.find(key);
    const std::string layer = file == files.end() ? "other" : LayerOf(file->second);
    // file->second may be used in this branch: the layer is "system" only when LayerOf was given a
    // found entry, never when the lookup failed.
    if (layer == "system") {
      (site.direct ? a.system_direct : a.system_via_library) += site.calls;
      if (site.direct) a.system_direct_bytes += site.bytes;
      a.system_sites.push_back(file->second + (site.direct ? " (malloc)" : " (through the C library)") + " x" +
                               std::to_string(site.calls));
    } else if (layer == "platform") {
      a.platform += site.calls;
    } else if (layer == "driver") {
      a.driver += site.calls;
    } else {
      a.other += site.calls;
    }
  }
  return a;
}

// Builds the registry text the program reads in place of a real registry. Only the rates and the
// download path vary with the run, and the serial port key ties the emulator's link to the COM
// name, which leads the program to the emulator.
std::string Hive(const RunConfig& c, const fs::path& download, const fs::path& link) {
  using krt_test::HiveValues;
  const HiveValues settings = {
      {"Type", 0u},
      {"PortNumber", kPortNumber},
      {"BaudRate", c.final_rate},
      {"StartBaudRate", c.start_rate},
      {"UseFlowControl", 1u},
      {"StopBits", 0u},
      {"Parity", 0u},
      {"ByteSize", 8u},
      {"DownloadFileName", download.string()},
  };
  return krt_test::HiveText({{krt_test::kSettingsKeyPath, settings},
                             {krt_test::kSerialCommKeyPath, {{link.string(), std::string(kComName)}}}});
}

// Does one complete bring-up in a directory of its own: makes the download file and the hive,
// starts the emulator, runs the program under trace, then collects the report. The order matters,
// since the program needs all three in place when it starts.
RunResult Run(const RunConfig& config, const Paths& paths) {
  RunResult result;
  result.config = config;
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to the
  // literal.
  char dir_template[] = "/tmp/krt61xbench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    result.failure = "no temporary directory";
    return result;
  }
  const fs::path dir = dir_template;
  const fs::path download = dir / "download.bin";
  const fs::path link = dir / "ttyKRT";
  const fs::path report = dir / "report.json";
  const fs::path allocations = dir / "allocations.txt";
  if (bench::RunQuietly({paths.make_download, download.string(), "--size", std::to_string(config.image_bytes)}) != 0) {
    result.failure = "KRT61xMakeDownload failed";
    return result;
  }
  // Taken from the file itself and not from image_bytes, so that costs per KiB and the schedule
  // use the size the program really read.
  result.file_bytes = fs::file_size(download);
  std::ofstream(dir / "registry.reg") << Hive(config, download, link);

  std::vector<std::string> emulator_argv = {paths.emulator, "--start-rate", std::to_string(config.start_rate),
                                            "--pace", "--rx-buffer", std::to_string(kRxBuffer), "--link",
                                            link.string(), "--report", report.string()};
  if (config.tx_blocks) emulator_argv.push_back("--tx-blocks");
  bench::Background emulator(emulator_argv, (dir / "emulator.err").string());
  // The program is started only after the emulator has printed a line; an empty one counts as a
  // failed start.
  if (emulator.first_line().empty()) {
    result.failure = "KRT61xEmu did not start";
    return result;
  }
  std::vector<std::string> env = {"KRT61XINIT_REGISTRY=" + (dir / "registry.reg").string()};
  // The preload is added only for a counted run, because taking a backtrace at each allocation
  // would distort the times of the others.
  if (config.count_allocations) {
    env.push_back("LD_PRELOAD=" + paths.alloc_counter);
    env.push_back("KRT_ALLOC_REPORT=" + allocations.string());
  }
  result.process = bench::RunTraced({paths.init}, env);
  emulator.Stop();
  // Read only after the emulator has been stopped, so that the figures are those of the finished
  // run.
  result.report = ReadFile(report);
  result.records = Number(result.report, "write_records");
  // Has to come before the directory is removed: the counter's report lies there, and the
  // addr2line lists are written beside it.
  if (config.count_allocations) result.allocations = ReadAllocations(paths.init, allocations, dir);

  // Both sides must agree: the program has to exit with 0 and the emulator has to report that it
  // was loaded. Either alone is a failed run.
  result.ok = result.process.exit_status == 0 && Field(result.report, "loaded") == "true";
  if (!result.ok) result.failure = "bring-up failed (exit " + std::to_string(result.process.exit_status) + ")";
  // Setting KRT_BENCH_KEEP to anything, even to nothing, keeps the hive, the reports and the
  // download file of a finished run for inspection.
  if (std::getenv("KRT_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return result;
}

// The trace time of the first line holding `needle`, 0 when none does.
uint64_t LineTime(const TracedRun& run, const char* needle, bool last = false) {
  // With last set the search does not stop at a match, so the value ends as the time of the latest
  // one. Lines without the trace prefix are skipped even when they hold the needle.
  uint64_t at = 0;
  for (const bench::TimedLine& line : run.lines) {
    if (line.text.rfind(kTracePrefix, 0) != 0 || line.text.find(needle) == std::string::npos) continue;
    at = line.at_us;
    if (!last) break;
  }
  return at;
}

// Zero stands for not measured in each field. Ratio() also gives 0 when there is no wire time,
// which avoids the division, and PrintDownloadRow counts a ratio of 0 as missed.
struct DownloadFigures {
  double measured_ms = 0;
  double wire_ms = 0;
  double host_ms = 0;  // first record's line to the launch record's line, on the host
  double Ratio() const { return wire_ms > 0 ? measured_ms / wire_ms : 0; }
};

DownloadFigures DownloadOf(const RunResult& r) {
  DownloadFigures d;
  const uint64_t started = Number(r.report, "download_started_us");
  const uint64_t done = Number(r.report, "download_done_us");
  // The times are unsigned microseconds: without this check a run that never finished its
  // download, with done at 0, would wrap round to a huge duration.
  if (done > started) d.measured_ms = static_cast<double>(done - started) / 1000.0;
  // The wire time covers only the bytes the emulator timed, so that it spans the same stretch as
  // measured_ms and the two can be divided.
  d.wire_ms = bench::WireMillis(Number(r.report, "download_timed_bytes"), r.config.start_rate);
  const uint64_t first = LineTime(r.process, kFirstRecordLine);
  const uint64_t launch = LineTime(r.process, kLaunchLine, true);
  // first needs its own test: if no record line was traced it is 0, and launch > first alone would
  // report the launch's absolute time as a duration.
  if (launch > first && first != 0) d.host_ms = static_cast<double>(launch - first) / 1000.0;
  return d;
}

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// Writes one flat object piece by piece. Begin comes first and End last; between them each member
// goes through Key, which puts a comma before all but the first.
struct Json {
  std::ostringstream text;
  bool first = true;
  void Begin() {
    text << "{";
    first = true;
  }
  void Key(const std::string& key) {
    if (!first) text << ", ";
    first = false;
    text << "\"" << key << "\": ";
  }
  void Number(const std::string& key, double value) {
    Key(key);
    text << value;
  }
  void String(const std::string& key, const std::string& value) {
    Key(key);
    text << "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') text << '\\';
      text << c;
    }
    text << "\"";
  }
  // The value goes out unquoted and unescaped, so it must already be JSON, such as true or the
  // array that ToJson returns.
  void Raw(const std::string& key, const std::string& value) {
    Key(key);
    text << value;
  }
  void End() { text << "}"; }
};

// Joins items that are already JSON text; an empty list gives "[]".
std::string ToJson(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

std::string DownloadJson(const RunResult& r, const DownloadFigures& d) {
  Json j;
  j.Begin();
  j.String("name", r.config.name);
  j.Number("rate", r.config.start_rate);
  j.Number("file_bytes", static_cast<double>(r.file_bytes));
  j.Number("records", static_cast<double>(r.records));
  j.Number("measured_ms", d.measured_ms);
  j.Number("wire_ms", d.wire_ms);
  j.Number("ratio", d.Ratio());
  j.Number("host_handover_ms", d.host_ms);
  j.Number("cpu_ms", static_cast<double>(r.process.user_us + r.process.system_us) / 1000.0);
  j.Number("cpu_us_per_kib", static_cast<double>(r.process.user_us + r.process.system_us) /
                                 (static_cast<double>(r.file_bytes) / kKiB));
  j.Number("wall_ms", static_cast<double>(r.process.wall_us) / 1000.0);
  j.Raw("ok", r.ok ? "true" : "false");
  j.String("failure", r.failure);
  j.End();
  return j.text.str();
}

// Only an overrun counts against the goal: with 0.02, a measured 1015 ms over a wire time of 1000
// ms has ratio 1.015 and is met, 1030 ms is missed, and a ratio below 1 is met.
void PrintDownloadRow(const RunResult& r, const DownloadFigures& d, double goal = kDownloadGoal) {
  std::printf("  %-12s %8u %9.1f KiB %10.1f %10.1f %8.4f %10.1f %8.2f  %s%s\n", r.config.name.c_str(),
              r.config.start_rate, static_cast<double>(r.file_bytes) / kKiB, d.measured_ms, d.wire_ms, d.Ratio(),
              d.host_ms,
              static_cast<double>(r.process.user_us + r.process.system_us) /
                  (static_cast<double>(r.file_bytes) / kKiB),
              Verdict(r.ok && d.Ratio() > 0 && d.Ratio() - 1.0 <= goal).c_str(),
              r.ok ? "" : ("  (" + r.failure + ")").c_str());
}

void PrintDownloadHeader() {
  std::printf("  %-12s %8s %13s %10s %10s %8s %10s %8s\n", "run", "bit/s", "file", "meas. ms", "wire ms", "ratio",
              "host ms", "cpu us/KiB");
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path = "build/bench/results.json";
  bool quick = false;
  bool hives_only = false;
  for (int i = 1; i < argc; ++i) {
    // An --out without a path after it fails this test, matches no other option and so ends in the
    // usage text with exit code 2.
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      out_path = argv[++i];
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--hives") == 0) {
      hives_only = true;
    } else {
      std::fprintf(stderr, "usage: KRT61xBench [--out PATH] [--quick] [--hives]\n");
      return 2;
    }
  }
  const Paths paths{KRT_INIT_PROGRAM, KRT_EMU_PROGRAM, KRT_MAKE_DOWNLOAD_PROGRAM, KRT_ALLOC_COUNTER};
  std::vector<std::string> json_sections;
  // Returns before the results file is written, so earlier figures at out_path stay as they are.
  if (hives_only) {  // section 5 alone, in seconds
    bench::RunHostileHives(paths.init);
    return 0;
  }

  // 1. Download throughput at three rates; the final rate is the start rate,
  // so that no loaded check at another rate runs first.
  std::printf("1. Download throughput: %zu KiB of write records, paced, RTS/CTS, rx buffer %zu bytes\n",
              kThroughputImage / kKiB, kRxBuffer);
  PrintDownloadHeader();
  std::vector<std::string> throughput;
  // Section 1b goes through the same rates, so --quick cuts both sections down to the fastest one.
  const std::vector<uint32_t> rates = quick ? std::vector<uint32_t>{3000000} : std::vector<uint32_t>{115200, 921600, 3000000};
  for (uint32_t rate : rates) {
    const RunResult r = Run({"throughput", rate, rate, kThroughputImage}, paths);
    const DownloadFigures d = DownloadOf(r);
    PrintDownloadRow(r, d);
    throughput.push_back(DownloadJson(r, d));
  }
  json_sections.push_back("\"throughput\": " + ToJson(throughput));

  // 1b. The same to a controller that cannot talk while nobody listens: the
  // driver must read its answers all along, or the download stalls.
  std::printf("\n1b. Download to a controller whose transmit blocks while the host does not read: %zu KiB,\n"
              "    paced, RTS/CTS, goal ratio <= %.2f\n",
              kBlockingImage / kKiB, 1.0 + kBlockingGoal);
  PrintDownloadHeader();
  std::vector<std::string> blocking;
  for (uint32_t rate : rates) {
    RunConfig config{"tx-blocks", rate, rate, kBlockingImage};
    config.tx_blocks = true;
    const RunResult r = Run(config, paths);
    const DownloadFigures d = DownloadOf(r);
    PrintDownloadRow(r, d, kBlockingGoal);
    blocking.push_back(DownloadJson(r, d));
  }
  json_sections.push_back("\"blocking_controller\": " + ToJson(blocking));

  // 2 and 3. One full bring-up from the start rate to another final rate, on
  // the real clock, against the schedule; then its cost, with the allocations
  // counted in a second run of its own (the counter costs time).
  const RunConfig schedule_config{"bring-up", kScheduleStartRate, kScheduleFinalRate, emulator::kDefaultImageDataBytes};
  const RunResult full = Run(schedule_config, paths);
  const uint64_t pty_queue = bench::PtyQueueBytes();
  // Built from the size and record count of the run just made, so the schedule is compared with
  // the download that really took place.
  const bench::Schedule schedule = bench::MandatedSchedule(schedule_config.start_rate, schedule_config.final_rate,
                                                           full.file_bytes, full.records, pty_queue);
  const double wall_ms = static_cast<double>(full.process.wall_us) / 1000.0;
  const double schedule_ratio = wall_ms / schedule.TotalMillis();
  std::printf("\n2. Run time against the schedule: %u -> %u bit/s, %.1f KiB file, controller not loaded;\n"
              "   the pty alone queues %llu bytes from a writer before it holds it back\n",
              schedule_config.start_rate, schedule_config.final_rate, static_cast<double>(full.file_bytes) / kKiB,
              static_cast<unsigned long long>(pty_queue));
  for (const bench::ScheduleStep& step : schedule.steps) std::printf("     %-48s %10.3f ms\n", step.what.c_str(), step.millis);
  // Taken as an absolute difference, unlike the download goal: a run that is too fast misses as
  // well, since it must have cut a mandated wait short. Against 10000 ms, 10040 ms is met at
  // 1.004, while 10060 ms and 9900 ms are missed.
  std::printf("  mandated %.1f ms, measured %.1f ms, ratio %.5f  %s%s\n", schedule.TotalMillis(), wall_ms,
              schedule_ratio, Verdict(full.ok && std::abs(schedule_ratio - 1.0) <= kScheduleGoal).c_str(),
              full.ok ? "" : ("  (" + full.failure + ")").c_str());

  RunConfig counted_config = schedule_config;
  counted_config.count_allocations = true;
  const RunResult counted = Run(counted_config, paths);
  // Taken from the uncounted run, so the counter's backtraces are not in it. User and system time
  // are added: 15 ms in a run of 20000 ms is a share of 0.00075, within the goal of 0.001.
  const double cpu_ms = static_cast<double>(full.process.user_us + full.process.system_us) / 1000.0;
  const double cpu_share = cpu_ms / wall_ms;
  // The file's size is allowed on top of the fixed 4096 KiB, in whole KiB: a file of 100000 bytes
  // adds 97 and gives a limit of 4193.
  const long memory_limit_kib = kMemoryGoalKiB + static_cast<long>(full.file_bytes / kKiB);
  const Allocations& a = counted.allocations;
  std::printf("\n3. Cost of that run\n");
  std::printf("  CPU %.1f ms (user %.1f, sys %.1f) of %.1f ms wall = %.3f %%  %s\n", cpu_ms,
              static_cast<double>(full.process.user_us) / 1000.0, static_cast<double>(full.process.system_us) / 1000.0,
              wall_ms, cpu_share * kPercent, Verdict(cpu_share <= kCpuGoal).c_str());
  // The verdict uses the sampled peak, because the wait4 figure includes the harness's own memory.
  // A peak of 0 means that no sample was taken and counts as missed.
  std::printf("  peak resident %ld KiB (limit %ld KiB = 4 MiB + the file; wait4 says %ld KiB, the harness's own "
              "counted in)  %s\n",
              full.process.sampled_peak_kib, memory_limit_kib, full.process.max_rss_kib,
              Verdict(full.process.sampled_peak_kib > 0 && full.process.sampled_peak_kib < memory_limit_kib).c_str());
  // The goal is exactly one direct allocation by the system code. None at all is a miss too, so an
  // empty report cannot pass.
  std::printf("  heap allocations: system code %llu (%llu bytes) + %llu through the C library for it; "
              "platform layer %llu; driver %llu; runtime and other %llu  %s\n",
              static_cast<unsigned long long>(a.system_direct), static_cast<unsigned long long>(a.system_direct_bytes),
              static_cast<unsigned long long>(a.system_via_library), static_cast<unsigned long long>(a.platform),
              static_cast<unsigned long long>(a.driver), static_cast<unsigned long long>(a.other),
              Verdict(counted.ok && a.system_direct == 1).c_str());
  for (const std::string& site : a.system_sites) std::printf("     %s\n", site.c_str());
  if (!counted.ok) std::printf("     (the counted run: %s)\n", counted.failure.c_str());

  {
    Json j;
    j.Begin();
    j.Number("start_rate", schedule_config.start_rate);
    j.Number("final_rate", schedule_config.final_rate);
    j.Number("file_bytes", static_cast<double>(full.file_bytes));
    j.Number("pty_queue_bytes", static_cast<double>(pty_queue));
    j.Number("mandated_ms", schedule.TotalMillis());
    j.Number("wall_ms", wall_ms);
    j.Number("ratio", schedule_ratio);
    j.Raw("ok", full.ok ? "true" : "false");
    std::vector<std::string> steps;
    for (const bench::ScheduleStep& step : schedule.steps) {
      Json s;
      s.Begin();
      s.String("step", step.what);
      s.Number("ms", step.millis);
      s.End();
      steps.push_back(s.text.str());
    }
    j.Raw("steps", ToJson(steps));
    j.End();
    json_sections.push_back("\"schedule\": " + j.text.str());
    Json c;
    c.Begin();
    c.Number("cpu_ms", cpu_ms);
    c.Number("user_ms", static_cast<double>(full.process.user_us) / 1000.0);
    c.Number("sys_ms", static_cast<double>(full.process.system_us) / 1000.0);
    c.Number("cpu_share", cpu_share);
    c.Number("max_rss_kib", static_cast<double>(full.process.sampled_peak_kib));
    c.Number("wait4_max_rss_kib", static_cast<double>(full.process.max_rss_kib));
    c.Number("memory_limit_kib", static_cast<double>(memory_limit_kib));
    c.Number("allocations_system", static_cast<double>(a.system_direct));
    c.Number("allocations_system_bytes", static_cast<double>(a.system_direct_bytes));
    c.Number("allocations_system_via_c_library", static_cast<double>(a.system_via_library));
    c.Number("allocations_platform", static_cast<double>(a.platform));
    c.Number("allocations_driver", static_cast<double>(a.driver));
    c.Number("allocations_other", static_cast<double>(a.other));
    std::vector<std::string> sites;
    // Raw does not quote, so each site is made a JSON string here before ToJson joins them.
    for (const std::string& site : a.system_sites) sites.push_back("\"" + site + "\"");
    c.Raw("system_sites", ToJson(sites));
    c.End();
    json_sections.push_back("\"cost\": " + c.text.str());
  }

  // 4. Scale of the file at one rate.
  std::printf("\n4. Scale of the file at %u bit/s\n", kScaleRate);
  PrintDownloadHeader();
  std::vector<std::string> scale;
  std::vector<double> per_byte;
  // With --quick there is one size, which leaves nothing to compare, so the spread is neither
  // printed nor written.
  const std::vector<size_t> sizes = quick ? std::vector<size_t>{4 * kKiB} : std::vector<size_t>{4 * kKiB, 64 * kKiB, 1024 * kKiB};
  for (size_t size : sizes) {
    const RunResult r = Run({"scale", kScaleRate, kScaleRate, size}, paths);
    const DownloadFigures d = DownloadOf(r);
    PrintDownloadRow(r, d);
    scale.push_back(DownloadJson(r, d));
    // Time per byte against the wire time of the same bytes.
    if (r.ok && d.measured_ms > 0) per_byte.push_back(d.Ratio());
  }
  json_sections.push_back("\"scale\": " + ToJson(scale));
  if (per_byte.size() > 1) {
    const auto [low, high] = std::minmax_element(per_byte.begin(), per_byte.end());
    // Relative to the lowest ratio: 1.00 and 1.05 give 0.05, printed as 5 % and within the goal of
    // 0.10.
    const double spread = (*high - *low) / *low;
    std::printf("  download time per byte: spread %.3f %% across the sizes  %s\n", spread * kPercent,
                Verdict(spread <= kFlatGoal).c_str());
    json_sections.push_back("\"scale_time_per_byte_spread\": " + std::to_string(spread));
  }

  // 5. Hostile hives, last (see its header).
  json_sections.push_back("\"hostile_hives\": " + bench::RunHostileHives(paths.init));

  const fs::path out(out_path);
  // A bare file name has an empty parent path, and create_directories is not called for that.
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  // Each section already is a complete "key": value pair, so joining them with commas inside one
  // pair of braces makes the whole object.
  std::ofstream(out) << "{" << [&] {
    std::string body;
    for (size_t i = 0; i < json_sections.size(); ++i) body += (i ? ",\n " : "\n ") + json_sections[i];
    return body;
  }() << "\n}\n";
  std::printf("\nfigures written to %s\n", out_path.c_str());
  // Missed goals and failed runs show only in the table and the JSON; the exit code stays 0.
  return 0;
}
