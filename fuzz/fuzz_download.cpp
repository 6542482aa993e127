// The download step over arbitrary download files: it must never read past
// the file's block, and it sends either the whole well-formed file's write and
// launch records, in order, or nothing. An empty file is a named file that
// cannot be used: the step fails.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bringup/download.h"
#include "tests/support/scripted_driver.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace {

std::string FilePath() {
  static const std::string path = "/tmp/krt-fuzz-download-" + std::to_string(::getpid()) + ".bin";
  static const bool removed_at_exit = std::atexit([] { std::remove(path.c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The write and launch records of a well-formed file, in file order.
std::vector<krt_test::Bytes> ExpectedRecords(const uint8_t* data, size_t size) {
  std::vector<krt_test::Bytes> records;
  for (size_t offset = 0; offset < size;) {
    const size_t length = HCI_COMMAND_HEADER_SIZE + data[offset + 2];
    const uint16_t opcode = static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
    if (opcode == HCI_OP_VS_WRITE_RAM || opcode == HCI_OP_VS_LAUNCH_RAM) {
      records.emplace_back(data + offset, data + offset + length);
    }
    offset += length;
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::VirtualClock clock;
  platform::SetClock(&clock);
  platform::SetDebugOutputSink([](std::string_view) {});
  if (FILE* file = std::fopen(FilePath().c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }

  krt_test::ScriptedDriver driver(clock);
  cfg = TransportConfig{};
  cfg.start_baud_rate = cfg.baud_rate = 115200;
  std::snprintf(cfg.download_file_name, sizeof(cfg.download_file_name), "%s", FilePath().c_str());
  std::memcpy(size_probe_path, cfg.download_file_name, sizeof(size_probe_path));
  device_handle = OpenTransportDevice();
  Check(AddTarget(cfg, &target_id) == 1, "attach");

  const int result = DownloadConfigData();
  Check(driver.violations().empty(), "calling order");

  auto sends = driver.RequestsWithCode(IOCTL_SEND_HCI_COMMAND);
  std::vector<krt_test::Bytes> sent;
  for (size_t i = 1; i < sends.size(); ++i) sent.push_back(sends[i].Packet());
  const bool well_formed = size > 0 && FindMalformedRecord(data, static_cast<uint32_t>(size)) < 0;
  Check(result == (well_formed ? 1 : 0), "result follows the file's form");
  Check(well_formed ? sent == ExpectedRecords(data, size) : sent.empty(), "records sent");

  CloseHandle(device_handle);
  device_handle = INVALID_HANDLE_VALUE;
  return 0;
}
