/*
 * Turns btsnoop captures into records and runs outside analysers, so tests can check a capture in
 * both ways. ReadBtsnoopFile loads a file whole and passes the bytes to ParseBtsnoop, which
 * decodes big-endian fields at the offsets the driver's format header gives. RunIfInstalled waits
 * for a program to end and returns what it printed, and CaptureAnalysers lists the programs with
 * the texts to look for.
 */
#include "tests/support/btsnoop_reader.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "driver/btsnoop_format.h"

extern char** environ;

namespace krt_test {
namespace {

// Needs four readable bytes. The casts come before the shifts because a byte promoted to int could
// overflow when shifted by 24.
uint32_t Be32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

uint64_t Be64(const uint8_t* at) { return static_cast<uint64_t>(Be32(at)) << 32 | Be32(at + 4); }

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

BtsnoopCapture ParseBtsnoop(std::span<const uint8_t> bytes) {
  BtsnoopCapture capture;
  // The size is checked first, so the comparison cannot run past the span.
  if (bytes.size() < btsnoop::kFileHeaderSize ||
      !std::equal(btsnoop::kMagic.begin(), btsnoop::kMagic.end(), bytes.begin())) {
    capture.error = "no btsnoop file header";
    return capture;
  }
  capture.version = Be32(bytes.data() + btsnoop::kVersionOffset);
  capture.datalink = Be32(bytes.data() + btsnoop::kDatalinkOffset);
  std::span<const uint8_t> rest = bytes.subspan(btsnoop::kFileHeaderSize);
  while (rest.size() >= btsnoop::kRecordHeaderSize) {
    const uint8_t* header = rest.data();
    const uint32_t included = Be32(header + btsnoop::kIncludedLengthOffset);
    // Subtracting cannot wrap, as the loop guarantees a whole header. With 10 bytes left after the
    // header and 12 announced, the loop stops and header and data all count as trailing.
    if (rest.size() - btsnoop::kRecordHeaderSize < included) break;
    BtsnoopRecord record;
    record.original_length = Be32(header + btsnoop::kOriginalLengthOffset);
    record.flags = Be32(header + btsnoop::kFlagsOffset);
    record.drops = Be32(header + btsnoop::kDropsOffset);
    record.timestamp = Be64(header + btsnoop::kTimestampOffset);
    const uint8_t* data = header + btsnoop::kRecordHeaderSize;
    record.data.assign(data, data + included);
    capture.records.push_back(std::move(record));
    rest = rest.subspan(btsnoop::kRecordHeaderSize + included);
  }
  capture.trailing_bytes = rest.size();
  return capture;
}

BtsnoopCapture ReadBtsnoopFile(const std::string& path) {
  // A file that cannot be opened gives no bytes, so it is reported as a missing header.
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseBtsnoop(bytes);
}

std::optional<ToolRun> RunIfInstalled(const std::vector<std::string>& argv) {
  if (argv.empty() || !OnPath(argv[0])) return std::nullopt;
  char output_path[] = "/tmp/krt61xinit-tool-XXXXXX";
  const int output = ::mkstemp(output_path);
  if (output < 0) return ToolRun{-1, "cannot make a file for the tool's output"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both streams share one descriptor and its offset, so neither overwrites the other. A file,
  // unlike a pipe, cannot fill up and block the tool during waitpid.
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ToolRun run;
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool ended by a signal gives -1, as does one that could not be started.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(output);
  std::ifstream in(output_path, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ::unlink(output_path);
  return run;
}

const std::vector<Analyser>& CaptureAnalysers() {
  static const std::vector<Analyser> analysers = {
      {"tshark", "tshark", {"Sent Reset", "Rcvd Command Complete (Reset)"}, "HCI_ACL"},
      {"btmon", "bluez",
       {"HCI Command: Reset (0x03|0x0003) plen 0", "HCI Event: Command Complete (0x0e) plen 4"},
       "ACL Data"},
  };
  return analysers;
}

}  // namespace krt_test
