// KRT61xInit as a process against KRT61xEmu on a pty: the settings and the
// port map come from a hive file, the download file from KRT61xMakeDownload.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/btsnoop.h"
#include "driver/btsnoop_format.h"
#include "emulator/download_image.h"
#include "tests/support/btsnoop_reader.h"
#include "tests/support/hive_file.h"
#include "transport/hci.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = 90s;       // a run that takes longer hangs
constexpr auto kStartLimit = 10s;     // for the controller to show its pty
constexpr char kComName[] = "COM3";
constexpr uint32_t kPortNumber = 3;
constexpr uint32_t kFinalRate = 921600;
constexpr uint32_t kPlainRate = 115200;
constexpr uint32_t kOddStartRate = 106338;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Child {
  pid_t pid = -1;
};

// Starts `argv` with its standard output and error going to files.
Child Spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit status, or -1 when it had to be killed for running too long.
int WaitFor(Child& child, Clock::duration limit) {
  const auto give_up = Clock::now() + limit;
  int status = 0;
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > give_up) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      child.pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The raw text of a top-level field of the controller's flat JSON report.
std::string Field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  while (at < json.size() && json[at] == ' ') ++at;
  size_t end = at;
  if (json[at] == '"') {
    end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  return json.substr(at, end - at);
}

struct Report {
  std::string json;
  std::string Get(const std::string& key) const { return Field(json, key); }
  long Number(const std::string& key) const { return std::stol("0" + Get(key)); }
  int Count(const std::string& needle) const {
    int n = 0;
    for (size_t at = json.find(needle); at != std::string::npos; at = json.find(needle, at + 1)) ++n;
    return n;
  }
};

// What the download file holds, as the controller should see it.
struct Image {
  long write_records = 0;
  std::string checksum;  // CRC-32 of the write records' parameters, as the report writes it
};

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

Image ImageOf(const std::string& bytes) {
  Image image;
  uint64_t records = 0;
  const uint32_t crc = emulator::WriteRecordChecksum(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &records);
  image.write_records = static_cast<long>(records);
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%08x", crc);
  image.checksum = hex;
  return image;
}

struct RunResult {
  int status = -1;
  std::string stderr_text;
  bool Says(const std::string& line) const { return stderr_text.find(line + "\n") != std::string::npos; }
  bool Traces(const std::string& message) const { return Says("KRT61xInit.exe ==" + message); }
};

class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    download_ = dir_ / "download.bin";
    Child maker = Spawn({KRT_MAKE_DOWNLOAD_PROGRAM, download_.string()}, dir_ / "make.out", dir_ / "make.err");
    ASSERT_EQ(WaitFor(maker, kStartLimit), 0) << ReadFile(dir_ / "make.err");
    image_ = ImageOf(ReadFile(download_));
    ASSERT_GT(image_.write_records, 0);
  }

  void TearDown() override {
    if (emulator_.pid > 0) {
      kill(emulator_.pid, SIGKILL);
      waitpid(emulator_.pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the controller; returns the path of its pty's host side.
  std::string StartController(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {KRT_EMU_PROGRAM, "--report", (dir_ / "report.json").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    emulator_ = Spawn(argv, dir_ / "emu.out", dir_ / "emu.err");
    EXPECT_GT(emulator_.pid, 0);
    const auto give_up = Clock::now() + kStartLimit;
    while (Clock::now() < give_up) {
      const std::string out = ReadFile(dir_ / "emu.out");
      if (out.find('\n') != std::string::npos) return out.substr(0, out.find('\n'));
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the controller showed no pty: " << ReadFile(dir_ / "emu.err");
    return "";
  }

  // Stops the controller and reads the report it writes on its way out.
  Report StopController() {
    kill(emulator_.pid, SIGTERM);
    EXPECT_EQ(WaitFor(emulator_, kStartLimit), 0) << ReadFile(dir_ / "emu.err");
    return Report{ReadFile(dir_ / "report.json")};
  }

  void WriteHive(uint32_t start_rate, const std::string& device_path) {
    const krt_test::HiveKeys keys = {
        {krt_test::kSettingsKeyPath,
         {{"Type", 0u}, {"PortNumber", kPortNumber}, {"BaudRate", kFinalRate}, {"StartBaudRate", start_rate},
          {"UseFlowControl", 0u}, {"StopBits", 0u}, {"Parity", 0u}, {"ByteSize", 8u},
          {"DownloadFileName", download_.string()}}},
        {krt_test::kSerialCommKeyPath, {{device_path, std::string(kComName)}}},
    };
    std::ofstream(dir_ / "registry.reg", std::ios::binary) << krt_test::HiveText(keys);
  }

  RunResult RunInit(const std::vector<std::string>& extra_env = {}) {
    const fs::path out = dir_ / "init.out";
    const fs::path err = dir_ / "init.err";
    std::vector<std::string> env = {"KRT61XINIT_REGISTRY=" + (dir_ / "registry.reg").string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    Child init = Spawn({KRT_INIT_PROGRAM}, out, err, env);
    RunResult result;
    result.status = WaitFor(init, kRunLimit);
    result.stderr_text = ReadFile(err);
    return result;
  }

  void ExpectLoadedAtFinalRate(const Report& report) {
    EXPECT_EQ(report.Get("loaded"), "true") << report.json;
    EXPECT_EQ(report.Number("rate"), kFinalRate) << report.json;
    EXPECT_EQ(report.Number("write_records"), image_.write_records) << report.json;
    EXPECT_EQ(report.Get("image_checksum"), image_.checksum) << report.json;
  }

  fs::path dir_;
  fs::path download_;
  Image image_;
  Child emulator_;
};

const char kConfiguredOk[] = "7731 board has been configured OK";
const char kConfigurationFailed[] = "KRT61xInit: 7731 board configuration has failed";

TEST_F(EndToEndTest, FullBringUpFrom115200To921600ThenASecondRunFindsItLoaded) {
  WriteHive(kPlainRate, StartController({"--start-rate", std::to_string(kPlainRate)}));
  const RunResult first = RunInit();
  EXPECT_EQ(first.status, 0) << first.stderr_text;
  EXPECT_TRUE(first.Traces("Downloading config data using HCI_VS_WriteRAM commands")) << first.stderr_text;
  EXPECT_TRUE(first.Traces(kConfiguredOk)) << first.stderr_text;
  EXPECT_TRUE(first.Traces("ChangeHostBaudRate - COM3 921600 8,N,1,No")) << first.stderr_text;
  // The run ends in the final check: a reset answered at the final rate.
  const std::string last_trace = first.stderr_text.substr(first.stderr_text.rfind("KRT61xInit.exe =="));
  EXPECT_EQ(last_trace, "KRT61xInit.exe ==read back HCI_RESET command complete event\n") << first.stderr_text;

  const RunResult second = RunInit();
  EXPECT_EQ(second.status, 0) << second.stderr_text;
  EXPECT_TRUE(second.Traces("VerifyLoaded")) << second.stderr_text;
  EXPECT_FALSE(second.Traces("Downloading config data using HCI_VS_WriteRAM commands")) << second.stderr_text;
  EXPECT_FALSE(second.Traces(kConfiguredOk)) << second.stderr_text;

  const Report report = StopController();
  ExpectLoadedAtFinalRate(report);
  EXPECT_EQ(report.Count("\"fc2e\""), 1) << "one download only: " << report.json;
}

TEST_F(EndToEndTest, FullBringUpFrom106338) {
  WriteHive(kOddStartRate, StartController({"--start-rate", std::to_string(kOddStartRate)}));
  const RunResult run = RunInit();
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_TRUE(run.Traces("ChangeHostBaudRate - COM3 106338 8,N,1,No")) << run.stderr_text;
  // After the download the controller answers at 115200, and is moved on from there.
  EXPECT_TRUE(run.Traces("ChangeHostBaudRate - COM3 115200 8,N,1,No")) << run.stderr_text;
  EXPECT_TRUE(run.Traces(kConfiguredOk)) << run.stderr_text;
  ExpectLoadedAtFinalRate(StopController());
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
  WriteHive(kPlainRate, StartController(GetParam().options));
  const RunResult run = RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_TRUE(run.Says(kConfigurationFailed)) << run.stderr_text;
  EXPECT_TRUE(run.Traces(GetParam().traced)) << run.stderr_text;
  EXPECT_FALSE(run.Traces(GetParam().not_traced)) << run.stderr_text;
  const Report report = StopController();
  EXPECT_EQ(report.Get("loaded"), "false") << report.json;
  EXPECT_EQ(report.Number("write_records"), 0) << report.json;
}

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
  WriteHive(kPlainRate, missing);
  const RunResult run = RunInit();
  EXPECT_EQ(run.status, 1) << run.stderr_text;
  EXPECT_TRUE(run.Says("QUENTRAL: cannot open " + missing + ": No such file or directory")) << run.stderr_text;
  EXPECT_TRUE(run.Traces("Failed AddTarget - COM3 115200 8,N,1,No")) << run.stderr_text;
  EXPECT_TRUE(run.Traces("1st add target failed")) << run.stderr_text;
  EXPECT_TRUE(run.Says(kConfigurationFailed)) << run.stderr_text;
}

// --- The capture of a run ---------------------------------------------------------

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

constexpr uint32_t kSentCommand = btsnoop::kFlagCommandOrEvent;
constexpr uint32_t kReceivedEvent = btsnoop::kFlagCommandOrEvent | btsnoop::kFlagReceived;

// Opens the capture with each analyser that is installed.
void ExpectTheAnalysersReadIt(const fs::path& capture) {
  for (const krt_test::Analyser& analyser : krt_test::CaptureAnalysers()) {
    const std::optional<krt_test::ToolRun> run = krt_test::RunIfInstalled({analyser.program, "-r", capture.string()});
    if (!run) {
      // driver_tests (Analysers/AnalyserTest) reports it as skipped.
      std::cout << analyser.program << " is not installed: the capture was not opened with it\n";
      continue;
    }
    EXPECT_EQ(run->status, 0) << analyser.program << ": " << run->output;
    for (const std::string& text : analyser.shows_reset) {
      EXPECT_NE(run->output.find(text), std::string::npos) << analyser.program << " does not show " << text;
    }
  }
}

TEST_F(EndToEndTest, ACaptureHoldsTheRunsTrafficAndARunWithoutOneStillSucceeds) {
  WriteHive(kPlainRate, StartController({"--start-rate", std::to_string(kPlainRate)}));
  const fs::path capture_path = dir_ / "run.btsnoop";
  const uint64_t started = driver::BtsnoopWriter::SystemWallClock() + btsnoop::kUnixEpochMicros;
  const RunResult run = RunInit({"KRT61XINIT_CAPTURE=" + capture_path.string()});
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
  ExpectTheAnalysersReadIt(capture_path);

  // The controller is loaded now: a second run is short, and goes on without
  // the capture it cannot make.
  const std::string unmakeable = (dir_ / "no-such-dir" / "run.btsnoop").string();
  const RunResult second = RunInit({"KRT61XINIT_CAPTURE=" + unmakeable});
  EXPECT_EQ(second.status, 0) << second.stderr_text;
  EXPECT_TRUE(second.Says("QUENTRAL: cannot open capture " + unmakeable +
                          ": No such file or directory; the run goes on without it"))
      << second.stderr_text;
  ExpectLoadedAtFinalRate(StopController());
}

}  // namespace
