/*
 * Writes registry files of several awkward shapes, runs the given program on each and reports the
 * time and memory it took. An entry of kShapes pairs a writer with its sizes; for each size
 * RunHostileHives rewrites one file in a temporary directory and names it to the child through an
 * environment variable. A baseline run on a minimal hive has to come first, since each row
 * subtracts its peak. Results go both to the printed table and to a JSON array.
 */
#include "bench/hostile_hives.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "bench/process.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n";
// Every hive starts with these lines, the baseline's too, so their cost cancels out in the
// subtraction.
constexpr char kSettings[] =
    "[HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\r\n\"Type\"=dword:00000000\r\n"
    "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"/nonexistent/krt-bench-port\"=\"COM255\"\r\n";
constexpr size_t kDepthLimit = 512;
// The parser's peak memory, beyond the program's own, stays within this many times the hive's size.
constexpr double kPeakGoal = 8.0;
constexpr double kKiBPerByte = 1.0 / 1024.0;

struct Shape {
  const char* name;
  std::function<void(std::ofstream& out, size_t n)> write;  // after the header
  std::vector<size_t> sizes;  // two or more, to show the growth
};

void ManyValues(std::ofstream& out, size_t n) {
  out << "[HKEY_LOCAL_MACHINE\\Software\\Many]\r\n";
  for (size_t i = 0; i < n; ++i) out << "\"Value" << i << "\"=dword:00000001\r\n";
}

void ManyKeys(std::ofstream& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out << "[HKEY_LOCAL_MACHINE\\Software\\Key" << i << "]\r\n\"V\"=dword:1\r\n";
}

void DeepKeys(std::ofstream& out, size_t n) {
  for (size_t line = 0; line < n; ++line) {
    out << "[HKEY_LOCAL_MACHINE";
    for (size_t level = 0; level < kDepthLimit; ++level) out << "\\k" << (level == kDepthLimit - 1 ? line : 0);
    out << "]\r\n";
  }
}

// Each line its own key from the first level down, 511 levels deep: the shape
// that once cost a key object per level (150 times the file's size).
void DistinctDeepKeys(std::ofstream& out, size_t n) {
  for (size_t line = 0; line < n; ++line) {
    out << "[HKEY_LOCAL_MACHINE\\" << line;
    for (size_t level = 1; level < kDepthLimit - 1; ++level) out << "\\k";
    out << "]\r\n";
  }
}

// Only whole pieces are written, so the text can pass n: 1000000 gives 245 pieces, or 1003520
// bytes. The share uses the size on disk, so this does not skew it.
void LongLine(std::ofstream& out, size_t n) {
  out << "[HKEY_LOCAL_MACHINE\\Software\\Long]\r\n\"Text\"=\"";
  const std::string piece(4096, 'x');
  for (size_t written = 0; written < n; written += piece.size()) out << piece;
  out << "\"\r\n";
}

// The first 00 stands before the loop, so n bytes come out in all. A backslash breaks the list
// after every 25 of them.
void LongHexList(std::ofstream& out, size_t n) {
  out << "[HKEY_LOCAL_MACHINE\\Software\\Hex]\r\n\"Bin\"=hex:00";
  for (size_t i = 1; i < n; ++i) out << (i % 25 == 0 ? ",\\\r\n  00" : ",00");
  out << "\r\n";
}

void TooDeep(std::ofstream& out, size_t n) {
  out << "[HKEY_LOCAL_MACHINE";
  for (size_t i = 0; i < n; ++i) out << "\\k";
  out << "]\r\n";
}

// Sizes grow three- to fourfold within a shape: a cost in step with the file keeps its ratio
// level, a steeper one makes it climb.
const Shape kShapes[] = {
    {"values in one key", ManyValues, {25000, 100000}},
    {"keys side by side", ManyKeys, {18750, 75000}},
    {"lines of keys 512 deep", DeepKeys, {500, 2000}},
    {"lines of own keys 511 deep", DistinctDeepKeys, {1000, 4000}},
    {"bytes in one line", LongLine, {1000000, 3000000}},
    {"bytes in one hex list", LongHexList, {250000, 1000000}},
    {"levels of one key (refused)", TooDeep, {30000, 100000}},
};

}  // namespace

std::string RunHostileHives(const std::string& init_program) {
  char pattern[] = "/tmp/krt-bench-hives-XXXXXX";
  // mkdtemp fills in the name in place, so pattern must be a writable array.
  if (::mkdtemp(pattern) == nullptr) return "[]";
  const fs::path dir = pattern;
  std::printf("\n5. Hostile hives: KRT61xInit reading a registry file of each shape (the run then fails at the port)\n");
  // The program's own peak, with the smallest hive: what a row's peak has beyond it is the hive's.
  const fs::path small = dir / "small.reg";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it.
  std::ofstream(small, std::ios::binary) << kHeader << kSettings;
  const long base_kib = RunTraced({init_program}, {"KRT61XINIT_REGISTRY=" + small.string()}).max_rss_kib;
  std::printf("  the program's own peak with a %zu-byte hive: %ld KiB; goal: a hive's share within %.0fx its size\n",
              sizeof(kHeader) + sizeof(kSettings) - 2, base_kib, kPeakGoal);
  std::printf("  %-30s %8s %10s %10s %12s %8s  %s\n", "shape", "n", "file KiB", "wall ms", "peak KiB", "x file",
              "outcome");
  std::string json = "[";
  for (const Shape& shape : kShapes) {
    for (size_t n : shape.sizes) {
      const fs::path hive = dir / "registry.reg";
      {
        // The inner block closes the stream first; otherwise file_size and the child could miss
        // bytes still buffered.
        std::ofstream out(hive, std::ios::binary);
        out << kHeader << kSettings;
        shape.write(out, n);
      }
      const uint64_t file_bytes = fs::file_size(hive);
      const TracedRun run = RunTraced({init_program}, {"KRT61XINIT_REGISTRY=" + hive.string()});
      bool refused = false;
      // Runs are expected to fail at the port anyway, so the exit status cannot tell a refusal;
      // one matching line on standard error does.
      for (const TimedLine& line : run.lines) refused = refused || line.text.starts_with("registry file ");
      const double wall_ms = static_cast<double>(run.wall_us) / 1000.0;
      const double file_kib = static_cast<double>(file_bytes) * kKiBPerByte;
      // With a base of 4000 KiB, a peak of 10000 KiB and a 1000 KiB file the share is 6.0, within
      // the goal of 8.
      const double share = static_cast<double>(run.max_rss_kib - base_kib) / file_kib;
      std::printf("  %-30s %8zu %10.1f %10.1f %12ld %8.2f  %s  %s\n", shape.name, n, file_kib, wall_ms,
                  run.max_rss_kib, share, refused ? "refused with its line" : "read",
                  share <= kPeakGoal ? "OK" : "OVER THE GOAL");
      char row[320];
      std::snprintf(row, sizeof(row),
                    "{\"shape\": \"%s\", \"n\": %zu, \"file_bytes\": %llu, \"wall_ms\": %.3f, \"max_rss_kib\": %ld, "
                    "\"base_rss_kib\": %ld, \"share_of_file\": %.3f, \"refused\": %s}",
                    shape.name, n, static_cast<unsigned long long>(file_bytes), wall_ms, run.max_rss_kib, base_kib,
                    share, refused ? "true" : "false");
      json += (json.size() > 1 ? ", " : "") + std::string(row);
    }
  }
  fs::remove_all(dir);
  return json + "]";
}

}  // namespace bench
