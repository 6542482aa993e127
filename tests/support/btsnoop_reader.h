// Reads btsnoop capture files in tests, and runs the analysers that read them.
#ifndef KRT_TESTS_SUPPORT_BTSNOOP_READER_H
#define KRT_TESTS_SUPPORT_BTSNOOP_READER_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace krt_test {

struct BtsnoopRecord {
  uint32_t original_length = 0;
  uint32_t flags = 0;
  uint32_t drops = 0;
  uint64_t timestamp = 0;     // microseconds since the year 0
  std::vector<uint8_t> data;  // the included bytes: H4 type byte, then the packet
};

struct BtsnoopCapture {
  std::string error;  // empty: the header is good
  uint32_t version = 0;
  uint32_t datalink = 0;
  std::vector<BtsnoopRecord> records;  // every whole record, in order
  size_t trailing_bytes = 0;           // bytes of a last record cut short
};

BtsnoopCapture ParseBtsnoop(std::span<const uint8_t> bytes);
BtsnoopCapture ReadBtsnoopFile(const std::string& path);

// What an analyser printed (standard output and error together) and its exit
// status; nothing when the program is not on PATH.
struct ToolRun {
  int status = -1;
  std::string output;
};
std::optional<ToolRun> RunIfInstalled(const std::vector<std::string>& argv);

// The analysers a capture must open in (`program -r FILE`), with what each
// prints for a reset and its Command Complete, and for a data packet.
struct Analyser {
  const char* program;
  const char* package;  // the Debian package that brings it
  std::vector<std::string> shows_reset;
  std::string shows_data;
};
// A failing table test names the analyser, not its bytes.
inline void PrintTo(const Analyser& a, std::ostream* out) { *out << a.program; }
const std::vector<Analyser>& CaptureAnalysers();

}  // namespace krt_test

#endif
