// Every driver request of a full run, one at a time, made to fail in each way
// a driver can fail it. Whatever fails, the run ends within its bound, shows at
// most one message box, never reports success for a controller that is not
// running its image at the final rate, detaches what it attached, sends
// nothing after the end request and closes the device. A refused download
// record fails the run, whichever record it is.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/bringup_app.h"
#include "platform/posix/hive.h"
#include "tests/support/hive_file.h"
#include "tests/support/run_bound.h"
#include "tests/support/system_fixture.h"
#include "transport/hci.h"

namespace krt_test {
namespace {

// Records one run without faults against a scripted driver and uses its list of requests as the
// plan for the runs that follow. Each variant restarts the fixture, arms one fault or scripted
// answer, runs the application again and checks its boxes, trace, clock and driver state. The
// download tests use the same recording to find which sends carry records. No test refers to
// the_app by name: as in MFC, AfxWinMain works on the one global application object.
CBringUpApp the_app;
namespace fs = std::filesystem;

enum class Fault { kRefused, kFailedWithError, kTimedOut, kShortCount };

// The applies filter keeps a fault away from requests for which it would have no meaning; only
// event reads, for instance, can time out.
struct FaultKind {
  Fault fault;
  const char* name;
  bool (*applies)(DWORD code);
};

const FaultKind kFaults[] = {
    {Fault::kRefused, "refused", [](DWORD) { return true; }},
    {Fault::kFailedWithError, "device gone", [](DWORD) { return true; }},
    {Fault::kTimedOut, "timed out", [](DWORD code) { return code == IOCTL_GET_HCI_EVENT; }},
    {Fault::kShortCount, "wrong count",
     [](DWORD code) { return code == IOCTL_GET_HCI_EVENT || code == IOCTL_ADD_TARGET; }},
};

// Here nth counts from 0 among the requests with the same code, not among all requests of the run.
void Apply(ScriptedDriver& driver, const FaultKind& kind, DWORD code, int nth) {
  switch (kind.fault) {
    case Fault::kRefused: driver.FailRequest(code, nth, ERROR_INVALID_PARAMETER); break;
    case Fault::kFailedWithError: driver.FailRequest(code, nth, ERROR_DEVICE_NOT_CONNECTED); break;
    // A timeout is played as a read that returns a count of 0, not as an error code.
    case Fault::kTimedOut: driver.ReturnCount(code, nth, 0); break;
    // Neither wrong count is 0, so this case stays distinct from the timeout above.
    case Fault::kShortCount: driver.ReturnCount(code, nth, code == IOCTL_ADD_TARGET ? 2 : 3); break;
  }
}

// The opcode travels low byte first, so the bytes 4C FC read as fc4c. The size check comes before
// the two index reads because a shorter packet has no opcode.
bool IsRecordSend(const Request& request) {
  const Bytes packet = request.Packet();
  if (request.code != IOCTL_SEND_HCI_COMMAND || packet.size() < 2) return false;
  const uint16_t opcode = static_cast<uint16_t>(packet[0] | packet[1] << 8);
  return opcode == HCI_OP_VS_WRITE_RAM || opcode == HCI_OP_VS_LAUNCH_RAM;
}

// The download records the driver took.
std::vector<Bytes> RecordsSent(const std::vector<Request>& requests) {
  std::vector<Bytes> out;
  for (const Request& r : requests) {
    // The driver's list also holds requests that it failed, so the error check is what keeps a
    // refused record out of the result.
    if (IsRecordSend(r) && r.error == ERROR_SUCCESS) out.push_back(r.Packet());
  }
  return out;
}

// start_rate is what the settings claim and controller_rate is where the controller really is when
// the run begins. The two differ for a controller that an earlier run has already configured.
struct Path {
  const char* name;
  uint32_t start_rate;
  uint32_t controller_rate;
  bool loaded;
};

void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

class FaultMatrixTest : public SystemTest, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // The process id and the path's name keep test processes that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("krt-faults-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::create_directories(dir_);
    const std::string download = (dir_ / "download.bin").string();
    // The image holds two writes and a launch. The download tests depend on that number and order:
    // they expect three records and treat position 2 as the launch.
    const Bytes file = {0x4C, 0xFC, 0x02, 1, 2, 0x4C, 0xFC, 0x01, 3, 0x4E, 0xFC, 0x04, 0, 0, 1, 0};
    std::ofstream(download, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    UseSettingsHive((dir_ / "registry.reg").string(),
                    {{"PortNumber", 7u}, {"BaudRate", 921600u}, {"StartBaudRate", GetParam().start_rate},
                     {"DownloadFileName", download}});
  }
  void TearDown() override {
    SystemTest::TearDown();
    ::unsetenv(platform::kMachineHiveVariable);
    fs::remove_all(dir_);
  }

  int Run() {
    // Set again before each run, so that a variant after Restart begins from the same controller
    // state as the baseline.
    driver().script().rate = GetParam().controller_rate;
    driver().script().loaded = GetParam().loaded;
    // AfxWinMain takes the command line as a writable char pointer, so a string literal cannot be
    // passed directly.
    char command_line[] = "";
    return AfxWinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT);
  }

  // Matches part of a line, while the searches with std::find in these tests need the whole line
  // to be equal.
  bool TraceHas(const std::string& part) const {
    return std::any_of(trace().begin(), trace().end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  fs::path dir_;
};

// The requests whose failure a line reports; a refused detach or bracket is not said.
bool SaysItsError(DWORD code) {
  return code == IOCTL_ADD_TARGET || code == IOCTL_SEND_HCI_COMMAND || code == IOCTL_GET_HCI_EVENT;
}

TEST_P(FaultMatrixTest, EveryRequestFailingInEveryWay) {
  ASSERT_EQ(Run(), 0) << "the run without faults succeeds";
  // A copy, because it has to outlast the restarts in the loop below.
  const std::vector<Request> baseline = driver().requests();

  std::map<DWORD, int> seen;
  int variants = 0;
  for (size_t i = 0; i < baseline.size(); ++i) {
    const DWORD code = baseline[i].code;
    // Counted once per request, outside the loop over fault kinds, so a kind that is skipped does
    // not shift the numbering. Codes A, B, A get 0, 0 and 1.
    const int nth = seen[code]++;
    for (const FaultKind& kind : kFaults) {
      if (!kind.applies(code)) continue;
      SCOPED_TRACE("request " + std::to_string(i) + " (" + Describe(baseline[i]) + ") " + kind.name);
      Restart();
      Apply(driver(), kind, code, nth);
      const int exit_status = Run();
      ++variants;

      EXPECT_LE(clock_.NowMillis(), kRunBoundMs);
      EXPECT_LE(boxes().size(), 1u);
      // The exit status and the box must agree: a silent run exits with 0 and a run that showed a
      // box exits with 1.
      EXPECT_EQ(exit_status, boxes().empty() ? 0 : 1);
      // A run may survive a fault, for example by trying again, but then the controller must have
      // ended up exactly as in the run without faults.
      if (boxes().empty()) {
        EXPECT_EQ(driver().controller_rate(), 921600u) << "success reported for a controller not at its final rate";
        EXPECT_TRUE(driver().loaded()) << "success reported for an unloaded controller";
        // Compared with the baseline rather than with a fixed 3, because an already loaded
        // controller is sent no records in either run.
        EXPECT_EQ(RecordsSent(driver().requests()).size(), RecordsSent(baseline).size())
            << "success reported for a controller that missed a record";
      }
      // A refused attach, send or read is said with its code and words, a
      // device gone as a hang-up; the step's own line says which step.
      if (kind.fault == Fault::kFailedWithError && SaysItsError(code)) {
        EXPECT_TRUE(TraceHas("1167 (the device is not connected), a hang-up"))
            << "the hang-up goes unnamed";
      }
      if (kind.fault == Fault::kRefused && SaysItsError(code)) {
        EXPECT_TRUE(TraceHas("87 (the driver refused the request's parameters)")) << "the error goes without its words";
      }
      // Once the trace says that the board is configured, a later failure may still raise a box,
      // but not the one that blames the configuration.
      const bool configured = std::find(trace().begin(), trace().end(), "7731 board has been configured OK") !=
                              trace().end();
      if (configured && !boxes().empty()) {
        EXPECT_NE(boxes().front(), "7731 board configuration has failed");
      }
      EXPECT_FALSE(driver().attached()) << "a target is still attached";
      // Reading front() is fine here because gtest evaluates the streamed message only when the
      // check fails, and then the list is not empty.
      EXPECT_TRUE(driver().violations().empty()) << driver().violations().front();
      EXPECT_EQ(platform::OpenDeviceHandleCount(), 0);
      // This holds even when the end request is the one made to fail: it is still recorded, and
      // nothing may follow it.
      EXPECT_EQ(driver().requests().back().code, static_cast<DWORD>(IOCTL_BRINGUP_END));
    }
  }
  // Two of the fault kinds apply to every code, so the count is at least twice the baseline. The
  // check also fails for an empty baseline, where the loop would otherwise pass without testing
  // anything.
  EXPECT_GT(variants, static_cast<int>(baseline.size()));
}

// The paths that download: a loaded controller is sent no record to refuse.
class DownloadFaultTest : public FaultMatrixTest {};

TEST_P(DownloadFaultTest, ARefusedRecordFailsTheRunWhereverItIs) {
  ASSERT_EQ(Run(), 0) << "the run without faults succeeds";
  const std::vector<Request> baseline = driver().requests();
  const std::vector<Bytes> records = RecordsSent(baseline);
  ASSERT_EQ(records.size(), 3u) << "the file's two writes and its launch";

  // The nth send of the run that carries record `position`.
  std::vector<int> send_of_record;
  // Faults are armed by a send's place among all command sends, while the loop below goes by
  // record. If one other command came before the three records, send_of_record would be {1, 2, 3}.
  int sends = 0;
  for (const Request& r : baseline) {
    if (r.code != IOCTL_SEND_HCI_COMMAND) continue;
    if (IsRecordSend(r)) send_of_record.push_back(sends);
    ++sends;
  }
  const char* names[] = {"first", "middle", "launch"};
  for (size_t position = 0; position < records.size(); ++position) {
    const std::pair<DWORD, std::string> errors[] = {
        {ERROR_INVALID_PARAMETER, "error 87 (the driver refused the request's parameters)"},
        {ERROR_DEVICE_NOT_CONNECTED, "error 1167 (the device is not connected), a hang-up"}};
    for (const auto& [error, said] : errors) {
      SCOPED_TRACE(std::string(names[position]) + " record, error " + std::to_string(error));
      Restart();
      driver().FailRequest(IOCTL_SEND_HCI_COMMAND, send_of_record[position], error);
      EXPECT_EQ(Run(), 1);
      EXPECT_EQ(boxes(), std::vector<std::string>{"7731 board configuration has failed"});
      // The whole line is rebuilt because it is compared for equality. Position 2 is the launch,
      // so only that one carries fc4e.
      const std::string refused = "The driver refused download record #" + std::to_string(position) +
                                  " (opcode " + (position == 2 ? "fc4e" : "fc4c") + "), " + said +
                                  ": the download stops";
      const auto line = std::find(trace().begin(), trace().end(), refused);
      ASSERT_NE(line, trace().end()) << "no line names the refused record";
      // Guards the dereference of the next line, which must be the general failure message
      // directly after the one naming the record.
      ASSERT_NE(line + 1, trace().end());
      EXPECT_EQ(*(line + 1), "The KTR6128 config data failed to download");
      // What the controller got: the records before the refused one, no launch.
      EXPECT_EQ(RecordsSent(driver().requests()),
                std::vector<Bytes>(records.begin(), records.begin() + static_cast<long>(position)));
      EXPECT_FALSE(driver().loaded());
      EXPECT_FALSE(driver().attached()) << "a target is still attached";
      EXPECT_LE(clock_.NowMillis(), kRunBoundMs);
    }
  }
}

// The controller's answers to the records: a record it refuses, or one it never
// answers, fails the run like a record the driver refuses, and the rate
// command never goes out, so no later run finds it at the final rate unloaded.
struct AnswerCase {
  // replies overrides the scripted answers for the listed opcodes only, and line is the complete
  // trace line that the run must produce.
  const char* name;
  std::map<uint16_t, Reply> replies;
  const char* line;
};

// An empty list of events means that the driver accepts the send but the controller never answers
// it. Where every write fails, the line must name record #0, since the download stops at the first
// failure.
const AnswerCase kAnswerCases[] = {
    {"every write refused (a controller that restarted after download mode)",
     {{HCI_OP_VS_WRITE_RAM, {{CommandComplete(HCI_OP_VS_WRITE_RAM, HCI_STATUS_COMMAND_DISALLOWED)}, 0}}},
     "The controller refused download record #0 (opcode fc4c), status 0c (Command Disallowed): the download stops"},
    {"the launch refused",
     {{HCI_OP_VS_LAUNCH_RAM, {{CommandComplete(HCI_OP_VS_LAUNCH_RAM, HCI_STATUS_COMMAND_DISALLOWED)}, 0}}},
     "The controller refused download record #2 (opcode fc4e), status 0c (Command Disallowed): the download stops"},
    {"no record answered",
     {{HCI_OP_VS_WRITE_RAM, {{}, 0}}, {HCI_OP_VS_LAUNCH_RAM, {{}, 0}}},
     "The controller did not answer download record #0 (opcode fc4c) within 2000 ms of the line's "
        "time for it: the download stops"},
    {"the launch not answered", {{HCI_OP_VS_LAUNCH_RAM, {{}, 0}}},
     "The controller did not answer download record #2 (opcode fc4e) within 2000 ms of the line's "
        "time for it: the download stops"},
};

TEST_P(DownloadFaultTest, ARecordTheControllerDoesNotTakeFailsTheRun) {
  for (const AnswerCase& c : kAnswerCases) {
    SCOPED_TRACE(c.name);
    Restart();
    for (const auto& [opcode, reply] : c.replies) driver().script().replies[opcode] = reply;
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(boxes(), std::vector<std::string>{"7731 board configuration has failed"});
    const auto line = std::find(trace().begin(), trace().end(), c.line);
    ASSERT_NE(line, trace().end()) << "no line names the record";
    ASSERT_NE(line + 1, trace().end());
    EXPECT_EQ(*(line + 1), "The KTR6128 config data failed to download");
    for (const Request& r : driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND)) {
      // The shift binds tighter than the |, so this joins the low and the high byte into the
      // opcode before comparing.
      EXPECT_NE(r.Packet()[0] | r.Packet()[1] << 8, HCI_OP_VS_UPDATE_UART_BAUD_RATE) << "the rate command went out";
    }
    // With no rate command sent, the controller must still be at the rate it had when the run
    // began, so a later run can reach it there.
    EXPECT_EQ(driver().controller_rate(), GetParam().controller_rate);
    EXPECT_FALSE(driver().attached()) << "a target is still attached";
    EXPECT_LE(clock_.NowMillis(), kRunBoundMs);
  }
}

const Path kDownloadingPaths[] = {
    {"start_115200_not_loaded", 115200, 115200, false},
    {"start_57600_not_loaded", 57600, 57600, false},
};
// The state that a successful run leaves behind: the controller is at the final rate with its
// image running, although the settings still name 115200 as the start.
const Path kAlreadyLoaded = {"already_loaded", 115200, 921600, true};

std::string PathName(const testing::TestParamInfo<Path>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Paths, FaultMatrixTest,
                         testing::Values(kDownloadingPaths[0], kDownloadingPaths[1], kAlreadyLoaded), PathName);
// The already loaded path is left out because it sends no records, so the check for three of them
// would fail.
INSTANTIATE_TEST_SUITE_P(Paths, DownloadFaultTest, testing::ValuesIn(kDownloadingPaths), PathName);

}  // namespace
}  // namespace krt_test
