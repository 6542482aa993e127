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
constexpr char kSettings[] =
    "[HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\r\n\"Type\"=dword:00000000\r\n"
    "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n\"/nonexistent/krt-bench-port\"=\"COM255\"\r\n";
constexpr size_t kDepthLimit = 512;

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

void LongLine(std::ofstream& out, size_t n) {
  out << "[HKEY_LOCAL_MACHINE\\Software\\Long]\r\n\"Text\"=\"";
  const std::string piece(4096, 'x');
  for (size_t written = 0; written < n; written += piece.size()) out << piece;
  out << "\"\r\n";
}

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

const Shape kShapes[] = {
    {"values in one key", ManyValues, {25000, 100000}},
    {"keys side by side", ManyKeys, {18750, 75000}},
    {"lines of keys 512 deep", DeepKeys, {500, 2000}},
    {"bytes in one line", LongLine, {1000000, 3000000}},
    {"bytes in one hex list", LongHexList, {250000, 1000000}},
    {"levels of one key (refused)", TooDeep, {30000, 100000}},
};

}  // namespace

std::string RunHostileHives(const std::string& init_program) {
  char pattern[] = "/tmp/krt-bench-hives-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "[]";
  const fs::path dir = pattern;
  std::printf("\n5. Hostile hives: KRT61xInit reading a registry file of each shape (the run then fails at the port)\n");
  std::printf("  %-30s %10s %10s %10s %12s  %s\n", "shape", "n", "file KiB", "wall ms", "peak KiB", "outcome");
  std::string json = "[";
  for (const Shape& shape : kShapes) {
    for (size_t n : shape.sizes) {
      const fs::path hive = dir / "registry.reg";
      {
        std::ofstream out(hive, std::ios::binary);
        out << kHeader << kSettings;
        shape.write(out, n);
      }
      const uint64_t file_bytes = fs::file_size(hive);
      const TracedRun run = RunTraced({init_program}, {"KRT61XINIT_REGISTRY=" + hive.string()});
      bool refused = false;
      for (const TimedLine& line : run.lines) refused = refused || line.text.starts_with("registry file ");
      const double wall_ms = static_cast<double>(run.wall_us) / 1000.0;
      std::printf("  %-30s %10zu %10.1f %10.1f %12ld  %s\n", shape.name, n, static_cast<double>(file_bytes) / 1024.0,
                  wall_ms, run.max_rss_kib, refused ? "refused with its line" : "read");
      char row[256];
      std::snprintf(row, sizeof(row),
                    "{\"shape\": \"%s\", \"n\": %zu, \"file_bytes\": %llu, \"wall_ms\": %.3f, \"max_rss_kib\": %ld, "
                    "\"refused\": %s}",
                    shape.name, n, static_cast<unsigned long long>(file_bytes), wall_ms, run.max_rss_kib,
                    refused ? "true" : "false");
      json += (json.size() > 1 ? ", " : "") + std::string(row);
    }
  }
  fs::remove_all(dir);
  return json + "]";
}

}  // namespace bench
