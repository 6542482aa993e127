// Whole runs: the full path, the already-loaded path, controllers the run
// cannot bring up, a port that does not exist, and the capture of a run.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "driver/btsnoop.h"
#include "driver/btsnoop_format.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/btsnoop_reader.h"
#include "tests/support/not_tested.h"
#include "transport/hci.h"

namespace krt_e2e {
namespace {

TEST_F(EndToEndTest, FullBringUpFrom115200To921600ThenASecondRunFindsItLoaded) {
  station_->WriteHive(kPlainRate, station_->StartController({"--start-rate", std::to_string(kPlainRate)}));
  const RunResult first = station_->RunInit();
  EXPECT_EQ(first.status, 0) << first.stderr_text;
  EXPECT_TRUE(first.Traces("Downloading config data using HCI_VS_WriteRAM commands")) << first.stderr_text;
  EXPECT_TRUE(first.Traces(kConfiguredOk)) << first.stderr_text;
  EXPECT_TRUE(first.Traces("ChangeHostBaudRate - COM3 921600 8,N,1,No")) << first.stderr_text;
  // The run ends in the final check: a reset answered at the final rate.
  const std::string last_trace = first.stderr_text.substr(first.stderr_text.rfind("KRT61xInit.exe =="));
  EXPECT_EQ(last_trace, "KRT61xInit.exe ==read back HCI_RESET command complete event\n") << first.stderr_text;

  const RunResult second = station_->RunInit();
  EXPECT_EQ(second.status, 0) << second.stderr_text;
  EXPECT_TRUE(second.Traces("VerifyLoaded")) << second.stderr_text;
  EXPECT_FALSE(second.Traces("Downloading config data using HCI_VS_WriteRAM commands")) << second.stderr_text;
  EXPECT_FALSE(second.Traces(kConfiguredOk)) << second.stderr_text;

  const Report report = station_->StopController();
  ExpectLoadedAtFinalRate(report);
  EXPECT_EQ(report.Count("\"fc2e\""), 1) << "one download only: " << report.json;
}

TEST_F(EndToEndTest, FullBringUpFrom106338) {
  station_->WriteHive(kOddStartRate, station_->StartController({"--start-rate", std::to_string(kOddStartRate)}));
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_TRUE(run.Traces("ChangeHostBaudRate - COM3 106338 8,N,1,No")) << run.stderr_text;
  // After the download the controller answers at 115200, and is moved on from there.
  EXPECT_TRUE(run.Traces("ChangeHostBaudRate - COM3 115200 8,N,1,No")) << run.stderr_text;
  EXPECT_TRUE(run.Traces(kConfiguredOk)) << run.stderr_text;
  ExpectLoadedAtFinalRate(station_->StopController());
}

// Controllers that the run cannot bring up: each ends in the configuration
// failure with nothing downloaded.
struct FailingController {
  const char* name;
  std::vector<std::string> options;
  const char* traced;      // a line the run must show
  const char* not_traced;  // a line it must not
};

class FailingControllerTest : public EndToEndTest, public testing::WithParamInterface<FailingController> {};

TEST_P(FailingControllerTest, FailsTheRunWithNothingLoaded) {
  station_->WriteHive(kPlainRate, station_->StartController(GetParam().options));
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_TRUE(run.Says(kConfigurationFailed)) << run.stderr_text;
  EXPECT_TRUE(run.Traces(GetParam().traced)) << run.stderr_text;
  EXPECT_FALSE(run.Traces(GetParam().not_traced)) << run.stderr_text;
  const Report report = station_->StopController();
  EXPECT_EQ(report.Get("loaded"), "false") << report.json;
  EXPECT_EQ(report.Number("write_records"), 0) << report.json;
}

void PrintTo(const FailingController& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Controllers, FailingControllerTest,
    testing::Values(FailingController{"at_another_start_rate", {"--start-rate", "57600"},
                                      "GetHCIEvent: Timeout waiting for HCIEvent",
                                      "read back HCI_RESET command complete event"},
                    FailingController{"refusing_download_mode",
                                      {"--start-rate", "115200", "--fault", "refuse-download"},
                                      "read back HCI_RESET command complete event",
                                      "HCI_DOWNLOAD_MINIDRIVER command was successfu"}),
    [](const testing::TestParamInfo<FailingController>& c) { return std::string(c.param.name); });

TEST_F(EndToEndTest, APortThatDoesNotExistFailsTheRunAndSaysWhy) {
  const std::string missing = (dir_ / "no-such-tty").string();
  station_->WriteHive(kPlainRate, missing);
  const RunResult run = station_->RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_TRUE(run.Says("QUENTRAL: cannot open " + missing + ": No such file or directory")) << run.stderr_text;
  EXPECT_TRUE(run.Traces("Failed AddTarget - COM3 115200 8,N,1,No")) << run.stderr_text;
  EXPECT_TRUE(run.Traces("1st add target failed")) << run.stderr_text;
  EXPECT_TRUE(run.Says(kConfigurationFailed)) << run.stderr_text;
}

// --- The capture of a run ---------------------------------------------------------

// The commands of a download file, each as it goes on the wire after its H4 type byte.
std::vector<std::vector<uint8_t>> CommandsOf(const std::string& bytes) {
  std::vector<std::vector<uint8_t>> commands;
  for (size_t at = 0; at + HCI_COMMAND_HEADER_SIZE <= bytes.size();) {
    const auto* record = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t size = HCI_COMMAND_HEADER_SIZE + size_t{record[2]};
    commands.emplace_back(record, record + std::min(size, bytes.size() - at));
    at += size;
  }
  return commands;
}

unsigned OpcodeOf(const std::vector<uint8_t>& command) { return command[0] | command[1] << 8; }

using Packet = std::vector<uint8_t>;

Packet Framed(uint8_t indicator, const Packet& packet) {
  Packet framed = {indicator};
  framed.insert(framed.end(), packet.begin(), packet.end());
  return framed;
}

// Where the record with `flags` and `data` is, from `from` on; records.size() when nowhere.
size_t Find(const std::vector<krt_test::BtsnoopRecord>& records, uint32_t flags, const Packet& data, size_t from = 0) {
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].flags == flags && records[i].data == data) return i;
  }
  return records.size();
}

// A run that writes its capture to `path`.
RunOptions Capturing(const std::string& path) {
  RunOptions options;
  options.env = {"KRT61XINIT_CAPTURE=" + path};
  return options;
}

constexpr uint32_t kSentCommand = btsnoop::kFlagCommandOrEvent;
constexpr uint32_t kReceivedEvent = btsnoop::kFlagCommandOrEvent | btsnoop::kFlagReceived;

// Opens the capture with each analyser that is installed.
void ExpectTheAnalysersReadIt(const fs::path& capture) {
  for (const krt_test::Analyser& analyser : krt_test::CaptureAnalysers()) {
    const std::optional<krt_test::ToolRun> run = krt_test::RunIfInstalled({analyser.program, "-r", capture.string()});
    if (!run) {
      krt_test::NotTested(std::string("opening the run's capture with ") + analyser.program +
                          ": it is not installed (Debian package " + analyser.package + ")");
      continue;
    }
    EXPECT_EQ(run->status, 0) << analyser.program << ": " << run->output;
    for (const std::string& text : analyser.shows_reset) {
      EXPECT_NE(run->output.find(text), std::string::npos) << analyser.program << " does not show " << text;
    }
  }
}

Packet CommandComplete(uint16_t opcode) {
  return {H4_EVENT, HCI_EV_COMMAND_COMPLETE, 4, 1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
          HCI_STATUS_SUCCESS};
}

// Where each command with `opcode` was sent, and where each of its answers came in.
struct Exchanges {
  std::vector<size_t> sent, answered;
};

Exchanges ExchangesOf(const std::vector<krt_test::BtsnoopRecord>& records, uint16_t opcode) {
  Exchanges found;
  const Packet answer = CommandComplete(opcode);
  for (size_t i = 0; i < records.size(); ++i) {
    const Packet& data = records[i].data;
    if (records[i].flags == kSentCommand && data.size() > HCI_COMMAND_HEADER_SIZE &&
        OpcodeOf(Packet(data.begin() + 1, data.end())) == opcode) {
      found.sent.push_back(i);
    }
    if (records[i].flags == kReceivedEvent && data == answer) found.answered.push_back(i);
  }
  return found;
}

// The answers that nothing reads are in the capture as they came in: every
// write record's, each after its record, and the rate command's; the stamps
// never go back.
void ExpectEveryAnswerInArrivalOrder(const std::vector<krt_test::BtsnoopRecord>& records, long write_records) {
  const Exchanges writes = ExchangesOf(records, HCI_OP_VS_WRITE_RAM);
  EXPECT_EQ(writes.sent.size(), static_cast<size_t>(write_records));
  ASSERT_EQ(writes.answered.size(), writes.sent.size());
  for (size_t k = 0; k < writes.sent.size(); ++k) {
    ASSERT_LT(writes.sent[k], writes.answered[k]) << "the answer to write record " << k << " before the record";
  }
  const Exchanges rate = ExchangesOf(records, HCI_OP_VS_UPDATE_UART_BAUD_RATE);
  ASSERT_EQ(rate.sent.size(), 1u);
  ASSERT_EQ(rate.answered.size(), 1u);
  EXPECT_LT(rate.sent[0], rate.answered[0]);
  for (size_t i = 1; i < records.size(); ++i) {
    ASSERT_GE(records[i].timestamp, records[i - 1].timestamp) << "record " << i;
  }
}

TEST_F(EndToEndTest, ACaptureHoldsTheRunsTrafficAndARunWithoutOneStillSucceeds) {
  station_->WriteHive(kPlainRate, station_->StartController({"--start-rate", std::to_string(kPlainRate)}));
  const fs::path capture_path = dir_ / "run.btsnoop";
  const uint64_t started = driver::BtsnoopWriter::SystemWallClock() + btsnoop::kUnixEpochMicros;
  const RunResult run = station_->RunInit(Capturing(capture_path.string()));
  const uint64_t ended = driver::BtsnoopWriter::SystemWallClock() + btsnoop::kUnixEpochMicros;
  EXPECT_EQ(run.status, 0) << run.stderr_text;

  const krt_test::BtsnoopCapture capture = krt_test::ReadBtsnoopFile(capture_path.string());
  ASSERT_EQ(capture.error, "");
  EXPECT_EQ(capture.version, btsnoop::kVersion);
  EXPECT_EQ(capture.datalink, btsnoop::kDatalinkH4);
  EXPECT_EQ(capture.trailing_bytes, 0u);
  const std::vector<krt_test::BtsnoopRecord>& records = capture.records;
  const size_t reset = Find(records, kSentCommand, {H4_COMMAND, 0x03, 0x0C, 0x00});
  ASSERT_LT(reset, records.size());
  EXPECT_LT(Find(records, kReceivedEvent, {H4_EVENT, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, reset), records.size());

  // The download's write records went out whole and in order.
  std::vector<Packet> written, sent_writes;
  for (const Packet& command : CommandsOf(ReadFile(download_))) {
    if (OpcodeOf(command) == HCI_OP_VS_WRITE_RAM) written.push_back(Framed(H4_COMMAND, command));
  }
  for (const krt_test::BtsnoopRecord& record : records) {
    if (record.flags != kSentCommand || record.data.size() < 1 + HCI_COMMAND_HEADER_SIZE) continue;
    if (OpcodeOf(Packet(record.data.begin() + 1, record.data.end())) == HCI_OP_VS_WRITE_RAM) {
      sent_writes.push_back(record.data);
    }
  }
  EXPECT_EQ(sent_writes.size(), written.size());
  EXPECT_TRUE(sent_writes == written) << "the write records differ from the download file's";

  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].original_length, records[i].data.size()) << "record " << i;
    EXPECT_EQ(records[i].drops, 0u) << "record " << i;
    EXPECT_GE(records[i].timestamp, started) << "record " << i;
    EXPECT_LE(records[i].timestamp, ended) << "record " << i;
    if (i > 0) {
      EXPECT_GE(records[i].timestamp, records[i - 1].timestamp) << "record " << i;
    }
  }
  ExpectEveryAnswerInArrivalOrder(records, image_.write_records);
  ExpectTheAnalysersReadIt(capture_path);

  // The controller is loaded now: a second run is short, and goes on without
  // the capture it cannot make.
  const std::string unmakeable = (dir_ / "no-such-dir" / "run.btsnoop").string();
  const RunResult second = station_->RunInit(Capturing(unmakeable));
  EXPECT_EQ(second.status, 0) << second.stderr_text;
  EXPECT_TRUE(second.Says("QUENTRAL: cannot open capture " + unmakeable +
                          ": No such file or directory; the run goes on without it"))
      << second.stderr_text;
  ExpectLoadedAtFinalRate(station_->StopController());
}

// --- A controller that cannot talk while nobody listens ------------------------------

// The number in each line that says how many events a detach found dropped.
long EventsSaidDropped(const std::string& text) {
  static const std::string kSays = " events were dropped unread";
  long total = 0;
  for (size_t at = text.find(kSays); at != std::string::npos; at = text.find(kSays, at + 1)) {
    const size_t start = text.rfind(' ', at - 1) + 1;
    total += std::stol(text.substr(start, at - start));
  }
  return total;
}

// The controller's transmitter waits while the host does not read, and takes
// no command meanwhile; a driver that read only inside event requests saw its
// writes time out one record after another. A 1 MiB download goes through
// whole, with RTS/CTS, no record waiting anywhere near a write's timeout.
TEST_F(EndToEndTest, AMebibyteDownloadToAControllerWhoseTransmitBlocks) {
  constexpr size_t kImageBytes = 1 << 20;
  constexpr auto kLate = 1s;  // a write that waits this long has met the driver's write timeout
  const fs::path download = dir_ / "big.bin";
  ASSERT_NO_FATAL_FAILURE(MakeDownloadFile(download, kImageBytes));
  image_ = ImageOf(ReadFile(download));
  station_ = std::make_unique<Station>(dir_ / "big", download);
  // Paced, at the final rate from the start: the download takes its wire time, about 12 s.
  station_->WriteHive(kFinalRate,
                      station_->StartController({"--tx-blocks", "--pace", "--rx-buffer", "4096", "--start-rate",
                                                 std::to_string(kFinalRate)}),
                      kPortNumber, true);
  const fs::path capture_path = dir_ / "big.btsnoop";
  const RunResult run = station_->RunInit(Capturing(capture_path.string()));
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_TRUE(run.Traces(kConfiguredOk)) << run.stderr_text;
  ExpectLoadedAtFinalRate(station_->StopController());

  const krt_test::BtsnoopCapture capture = krt_test::ReadBtsnoopFile(capture_path.string());
  ASSERT_EQ(capture.error, "");
  ExpectEveryAnswerInArrivalOrder(capture.records, image_.write_records);
  const Exchanges writes = ExchangesOf(capture.records, HCI_OP_VS_WRITE_RAM);
  for (size_t k = 1; k < writes.sent.size(); ++k) {
    const uint64_t gap = capture.records[writes.sent[k]].timestamp - capture.records[writes.sent[k - 1]].timestamp;
    ASSERT_LT(std::chrono::microseconds(gap), kLate) << "write record " << k << " was late";
  }
  // The download takes each record's answer as it comes: the queue drops none.
  EXPECT_EQ(EventsSaidDropped(run.stderr_text), 0) << run.stderr_text;
  EXPECT_EQ(capture.records.back().drops, 0u);
}

}  // namespace
}  // namespace krt_e2e
