/*
 * Runs DownloadConfigData against the scripted controller and judges it by its result, its trace
 * lines, the requests the driver recorded and the virtual time that passed. The step sends the
 * minidriver command, waits, reads the reply, attaches afresh at the start rate, and then checks,
 * sends and awaits the records of the download file. DownloadTest brings the system to the point
 * just before that: device open, one target attached, trace empty. In the driver's record, send 0
 * is thus the minidriver command and attach 1 the fresh attach, and planned failures count from
 * there. The file helpers are also tested directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "bringup/download.h"
#include "tests/support/system_fixture.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace krt_test {
namespace {

using ::testing::ElementsAreArray;

const char kStartLine[] = "Downloading config data using HCI_VS_WriteRAM commands";
const std::string kGenFailure = "error 31 (the device failed the request)";
constexpr uid_t kNobodyUid = 65534;

class DownloadTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    Prepare();
  }
  // Restart runs only the base fixture's steps, so the device, directory, settings and first
  // attach must be made again here. Files written by earlier cases stay, as only TearDown removes
  // the directory.
  void Fresh() {
    Restart();
    Prepare();
  }
  void Prepare() {
    OpenDevice();
    // The process id and the test's name keep test processes that run side by side out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("krt-download-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    cfg.port_number = 3;
    cfg.byte_size = 8;
    cfg.start_baud_rate = 115200;
    cfg.final_baud_rate = 921600;
    cfg.baud_rate = 115200;
    // This is attach 0; a test that wants the fresh attach to fail plans attach 1.
    ASSERT_EQ(AddTarget(cfg, &target_id), 1);
    ClearTrace();
  }
  void TearDown() override {
    SystemTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The step takes the file's size through size_probe_path and opens cfg.download_file_name. Both
  // are the same here; tests that imitate a file changing in between set them apart afterwards.
  void UseFile(const std::string& path) {
    std::snprintf(cfg.download_file_name, sizeof(cfg.download_file_name), "%s", path.c_str());
    std::snprintf(size_probe_path, sizeof(size_probe_path), "%s", path.c_str());
  }
  // The packets of the walk: every send after the minidriver command.
  std::vector<Bytes> RecordsSent() const {
    std::vector<Bytes> out;
    auto sends = driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND);
    for (size_t i = 1; i < sends.size(); ++i) out.push_back(sends[i].Packet());
    return out;
  }
  // The trace lines after the download's start line.
  std::vector<std::string> LinesAfterStart() const {
    auto it = std::find(trace().begin(), trace().end(), kStartLine);
    // A marker instead of an empty list: otherwise a run that never reached the start line would
    // pass a case that expects no lines after it.
    return it == trace().end() ? std::vector<std::string>{"(no start line)"}
                               : std::vector<std::string>(it + 1, trace().end());
  }

  std::filesystem::path dir_;
};

// An empty reply means a silent controller, and trace lists the whole trace of the step, not only
// its end.
struct ReplyCase {
  const char* name;
  std::vector<Bytes> reply;
  int expected;
  std::vector<std::string> trace;
};

// Only a reply of six bytes that is a Command Complete with status 0 in its last byte, or no reply
// at all, lets the step go on. The opcode in the reply is not compared, so the answer to another
// command passes too. The failure line gives the byte count, event code and last byte in hex: "6 e
// c" is a Command Complete with status 0x0C.
TEST_F(DownloadTest, MinidriverReplies) {
  const std::string attach = "ChangeHostBaudRate - COM3 115200 8,N,1,No";
  const ReplyCase cases[] = {
      {"accepted", {{0x0E, 0x04, 0x01, 0x2E, 0xFC, 0x00}}, 1,
       {"GetHCIEvent() bytes_read=6", "HCI_DOWNLOAD_MINIDRIVER command was successfu", attach, kStartLine}},
      {"status 0x0C", {{0x0E, 0x04, 0x01, 0x2E, 0xFC, 0x0C}}, 0,
       {"GetHCIEvent() bytes_read=6", "Download command failed 6 e c"}},
      {"Command Status", {{0x0F, 0x04, 0x00, 0x01, 0x2E, 0xFC}}, 0,
       {"GetHCIEvent() bytes_read=6", "Download command failed 6 f fc"}},
      {"Command Complete of another command", {{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}}, 1,
       {"GetHCIEvent() bytes_read=6", "HCI_DOWNLOAD_MINIDRIVER command was successfu", attach, kStartLine}},
      {"silence", {}, 1,
       {"GetHCIEvent: Timeout waiting for HCIEvent", "Timeout wiating for Download command complete 0 0",
        "HCI_DOWNLOAD_MINIDRIVER command was successfu", attach, kStartLine}},
      {"short reply", {{0x0E, 0x04, 0x01}}, 0, {"GetHCIEvent() bytes_read=3", "Download command failed 3 e 0"}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The answer is due after 10 ms, well inside the 5000 ms pause, so the read that follows finds
    // it waiting.
    driver().script().replies[HCI_OP_DOWNLOAD_MINIDRIVER] = Reply{c.reply, 10};
    const uint32_t first_target = target_id;
    const uint64_t start = clock_.NowMillis();
    EXPECT_EQ(DownloadConfigData(), c.expected);
    EXPECT_THAT(trace(), ElementsAreArray(c.trace));
    // No file is named in these cases, so nothing follows the fresh attach and it is the last
    // request of a successful run.
    const auto& r = driver().requests();
    if (c.expected == 1) {
      // Command, 5000 ms, reply, 100 ms, detach, 100 ms, attach at the start rate.
      ASSERT_GE(r.size(), 4u);
      const Request& detach = r[r.size() - 2];
      EXPECT_EQ(detach.code, static_cast<DWORD>(IOCTL_REMOVE_TARGET));
      EXPECT_EQ(detach.Target(), first_target);
      // The detach comes at 5100 ms after a reply, and at 7100 ms after silence, when the read
      // uses up its 2000 ms first.
      EXPECT_EQ(detach.time_ms - start, 5000u + (c.reply.empty() ? 2000u : 0u) + 100u);
      EXPECT_EQ(r.back().Rate(), 115200u);
      EXPECT_EQ(r.back().time_ms - detach.time_ms, 100u);
      EXPECT_EQ(cfg.baud_rate, 115200u);
      EXPECT_NE(target_id, first_target);
    } else {
      // A refused reply ends the step at the read: no detach is made, and the caller still holds
      // its first target.
      EXPECT_EQ(r.back().code, static_cast<DWORD>(IOCTL_GET_HCI_EVENT));
      EXPECT_EQ(target_id, first_target);
    }
    EXPECT_TRUE(driver().attached());
  }
}

TEST_F(DownloadTest, ARefusedMinidriverCommandEndsTheStep) {
  driver().FailRequest(IOCTL_SEND_HCI_COMMAND, 0, ERROR_GEN_FAILURE);
  EXPECT_EQ(DownloadConfigData(), 0);
  EXPECT_THAT(trace(), ElementsAreArray({"The driver refused HCI_DOWNLOAD_MINIDRIVER: " + kGenFailure,
                                         std::string("HCI_DOWNLOAD_MINIDRIVER could not be sent, exiting")}));
  // The refusal must end the step before the 5000 ms pause, so no virtual time has passed.
  EXPECT_EQ(clock_.NowMillis(), 0u);
}

TEST_F(DownloadTest, AFailedFreshAttachIsTheLastLine) {
  driver().FailRequest(IOCTL_ADD_TARGET, 1, ERROR_GEN_FAILURE);
  // The file is usable, so it can only be the failed attach that keeps its record from being sent.
  UseFile(WriteFile("file.bin", {0x4C, 0xFC, 0x00}));
  EXPECT_EQ(DownloadConfigData(), 0);
  EXPECT_EQ(trace().back(), "Failed AddTarget - COM3 115200 8,N,1,No");
  EXPECT_TRUE(RecordsSent().empty());
}

// lines are the trace lines after the start line, and sent the records that reach the driver in
// file order, without the ones skipped.
struct FileCase {
  const char* name;
  Bytes file;
  std::vector<std::string> lines;
  std::vector<Bytes> sent;
  int expected;
};

TEST_F(DownloadTest, DownloadFiles) {
  // A record is a 2-byte opcode, low byte first, a length byte and that many parameters, so this
  // one is 8 bytes long.
  const Bytes write5 = {0x4C, 0xFC, 0x05, 1, 2, 3, 4, 5};
  // The address is little-endian: 00 00 0a 00 is 0xa0000. The trace pads it to at least four
  // digits, so 0 prints as 0x0000.
  const Bytes launch = {0x4E, 0xFC, 0x04, 0x00, 0x00, 0x0A, 0x00};
  const Bytes reset = {0x03, 0x0C, 0x00};
  const Bytes other10 = {0x01, 0x10, 0x0A, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string malformed = "Malformed download file: the record at offset %d breaks the format, nothing sent";
  // Puts an offset into the expected line. Where it is 8, the break follows a whole write5 record;
  // that record is not sent either, since the entire file is checked before the first send.
  auto bad_at = [&](int offset) {
    const size_t at = malformed.find("%d");
    std::string line(malformed, 0, at);  // built by appending: GCC 12 at -O3 warns on replace (-Wrestrict)
    line += std::to_string(offset);
    return line.append(malformed, at + 2);
  };
  const FileCase cases[] = {
      {"write then launch", cat({write5, launch}),
       {"HCI_VS_WriteRAM(paramLen=5)", "HCI_VS_LaunchRAM(address=0xa0000"}, {write5, launch}, 1},
      {"launch address zero", {0x4E, 0xFC, 0x04, 0, 0, 0, 0}, {"HCI_VS_LaunchRAM(address=0x0000"},
       {{0x4E, 0xFC, 0x04, 0, 0, 0, 0}}, 1},
      {"launch address ffffffff", {0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, {"HCI_VS_LaunchRAM(address=0xffffffff"},
       {{0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}}, 1},
      {"zero-length write", {0x4C, 0xFC, 0x00}, {"HCI_VS_WriteRAM(paramLen=0)"}, {{0x4C, 0xFC, 0x00}}, 1},
      {"reset record between writes is skipped", cat({write5, reset, write5}),
       {"HCI_VS_WriteRAM(paramLen=5)", "HCI_VS_WriteRAM(paramLen=5)"}, {write5, write5}, 1},
      {"other opcode skipped by its length", cat({other10, launch}), {"HCI_VS_LaunchRAM(address=0xa0000"}, {launch}, 1},
      {"only unrecognised records", cat({reset, other10}), {}, {}, 1},
      {"header cut", {0x4C, 0xFC}, {bad_at(0)}, {}, 0},
      {"parameters cut", cat({write5, {0x4C, 0xFC, 0x05, 1, 2}}), {bad_at(8)}, {}, 0},
      {"launch with three parameter bytes", cat({write5, {0x4E, 0xFC, 0x03, 0, 0, 0x0A}}), {bad_at(8)}, {}, 0},
      {"unrecognised record cut", cat({write5, {0x01, 0x10, 0x0A, 0}}), {bad_at(8)}, {}, 0},
  };
  // A launch record with three parameter bytes is malformed although its length is consistent,
  // because the address needs four. The 5200 ms below are the 5000 ms pause and the two pauses of
  // 100 around the detach; the replies here take no time.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    UseFile(WriteFile("file.bin", c.file));
    EXPECT_EQ(DownloadConfigData(), c.expected);
    EXPECT_THAT(LinesAfterStart(), ElementsAreArray(c.lines));
    EXPECT_THAT(RecordsSent(), ElementsAreArray(c.sent));
    // Records go back to back: no pause after the fresh attach.
    EXPECT_EQ(driver().requests().back().time_ms, 5200u);
    EXPECT_TRUE(driver().attached());
  }
}

// With no file named, the step has done its work once the minidriver is in place and the target is
// attached afresh, so the start line is the last one.
TEST_F(DownloadTest, NoNameIsSuccessWithNothingSentAndNothingSaid) {
  UseFile("");
  EXPECT_EQ(DownloadConfigData(), 1);
  EXPECT_EQ(trace().back(), kStartLine);
  EXPECT_TRUE(RecordsSent().empty());
}

// Runs `body` as a user who cannot read a file of mode 000: root reads it
// anyway, so root steps down to nobody's effective uid for the call.
bool AsUnprivileged(const std::function<void()>& body) {
  const uid_t was = ::geteuid();
  // Only the effective uid changes, which lets root take it back afterwards. If stepping down
  // fails, the body has not run and the caller skips; a user who is not root runs the body as is.
  if (was == 0 && ::seteuid(kNobodyUid) != 0) return false;
  body();
  // ADD_FAILURE rather than an ASSERT, which cannot be used in a function that returns a value.
  // The tests that follow would otherwise run under the wrong uid unnoticed.
  if (was == 0 && ::seteuid(was) != 0) ADD_FAILURE() << "cannot take back uid " << was;
  return true;
}

TEST_F(DownloadTest, ANamedFileThatCannotBeUsedFailsTheStepWithItsLine) {
  struct Case {
    const char* name;
    // A function rather than a path, so that the file or directory is made only when its case
    // runs.
    std::function<std::string()> make;  // the path
    std::string reason;
  };
  const Case cases[] = {
      {"missing", [&] { return (dir_ / "absent.bin").string(); }, std::strerror(ENOENT)},
      {"a directory",
       [&] {
         std::filesystem::create_directories(dir_ / "sub");
         return (dir_ / "sub").string();
       },
       std::strerror(EISDIR)},
      {"empty", [&] { return WriteFile("empty.bin", {}); }, "the file is empty"},
      {"in a directory that does not exist", [&] { return (dir_ / "no" / "file.bin").string(); },
       std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string path = c.make();
    UseFile(path);
    EXPECT_EQ(DownloadConfigData(), 0);
    EXPECT_THAT(LinesAfterStart(), ElementsAreArray({"The download file " + path + " cannot be used (" + c.reason +
                                                     "): the download fails"}));
    EXPECT_TRUE(RecordsSent().empty());
    EXPECT_TRUE(driver().attached()) << "the caller detaches";
    char reason[DOWNLOAD_REASON_ROOM];
    // The direct check must give the same verdict and the same words as the download, without
    // needing a device.
    EXPECT_EQ(ExamineDownloadFile(path.c_str(), reason), DOWNLOAD_FILE_FAILED);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(DownloadTest, AnUnreadableFileIsSaidInTheOSsWords) {
  const std::string path = WriteFile("locked.bin", {0x4C, 0xFC, 0x00});
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  UseFile(path);
  // The values start at -1 so that a body that did not set them cannot look like a result. They
  // are judged after the call, once the uid is restored.
  int result = -1;
  char reason[DOWNLOAD_REASON_ROOM] = "";
  int checked = -1;
  if (!AsUnprivileged([&] {
        result = DownloadConfigData();
        checked = ExamineDownloadFile(path.c_str(), reason);
      })) {
    GTEST_SKIP() << "running as root and cannot step down to an unprivileged uid";
  }
  EXPECT_EQ(result, 0);
  EXPECT_THAT(LinesAfterStart(), ElementsAreArray({"The download file " + path + " cannot be used (" +
                                                   std::strerror(EACCES) + "): the download fails"}));
  EXPECT_TRUE(RecordsSent().empty());
  EXPECT_EQ(checked, DOWNLOAD_FILE_FAILED);
  EXPECT_STREQ(reason, std::strerror(EACCES));
}

// An empty name counts as no file rather than as a failure, and the reason is then an empty
// string.
TEST_F(DownloadTest, AUsableFileIsExaminedAsUsable) {
  const std::string path = WriteFile("file.bin", {0x4C, 0xFC, 0x00});
  char reason[DOWNLOAD_REASON_ROOM];
  EXPECT_EQ(ExamineDownloadFile(path.c_str(), reason), DOWNLOAD_FILE_LOADED);
  EXPECT_EQ(ExamineDownloadFile("", reason), DOWNLOAD_FILE_NONE);
  EXPECT_STREQ(reason, "");
}

// Record numbers count every record of the file, while refused_send counts only those that are
// sent. As #1 is skipped, the second send is record #2 and the third is #3.
TEST_F(DownloadTest, ARefusedRecordEndsTheStep) {
  // Records #0 and #2 are writes, #1 is skipped, #3 is the launch.
  const Bytes file = {0x4C, 0xFC, 0x00, 0x03, 0x0C, 0x00, 0x4C, 0xFC, 0x01, 7, 0x4E, 0xFC, 0x04, 1, 0, 0, 0};
  const std::string write0 = "HCI_VS_WriteRAM(paramLen=0)";
  const std::string write1 = "HCI_VS_WriteRAM(paramLen=1)";
  const std::string launch = "HCI_VS_LaunchRAM(address=0x0001";
  struct Case {
    const char* name;
    int refused_send;  // among the walk's sends
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"first", 0, {write0, "The driver refused download record #0 (opcode fc4c), " + kGenFailure + ": the download stops"}},
      {"middle", 1,
       {write0, write1, "The driver refused download record #2 (opcode fc4c), " + kGenFailure + ": the download stops"}},
      {"launch", 2,
       {write0, write1, launch,
        "The driver refused download record #3 (opcode fc4e), " + kGenFailure + ": the download stops"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The added 1 steps over the minidriver command, which is send 0.
    driver().FailRequest(IOCTL_SEND_HCI_COMMAND, 1 + c.refused_send, ERROR_GEN_FAILURE);
    UseFile(WriteFile("file.bin", file));
    EXPECT_EQ(DownloadConfigData(), 0);
    EXPECT_THAT(LinesAfterStart(), ElementsAreArray(c.lines));
    // The driver records a refused send as well, so a refusal of walk send 1 leaves two packets.
    EXPECT_EQ(RecordsSent().size(), static_cast<size_t>(c.refused_send + 1)) << "nothing is sent after the refusal";
    EXPECT_TRUE(driver().attached()) << "the caller detaches";
  }
}

// The records stream without a wait; their answers are judged between two
// records and, for those still out, within a bound after the last one.
TEST_F(DownloadTest, EveryRecordMustBeAnsweredWithSuccess) {
  // Records #0 and #2 are writes, #1 is skipped, #3 is the launch.
  const Bytes file = {0x4C, 0xFC, 0x00, 0x03, 0x0C, 0x00, 0x4C, 0xFC, 0x01, 7, 0x4E, 0xFC, 0x04, 1, 0, 0, 0};
  const std::string write0 = "HCI_VS_WriteRAM(paramLen=0)";
  const std::string write1 = "HCI_VS_WriteRAM(paramLen=1)";
  const std::string launch = "HCI_VS_LaunchRAM(address=0x0001";
  // A Command Status with status 0 only says that the command was taken; the record still counts
  // as unanswered until its Command Complete arrives.
  const Bytes pending = {HCI_EV_COMMAND_STATUS, 4, 0x00, 1, 0x4C, 0xFC};
  const Bytes vendor = {HCI_EV_VENDOR, 2, 0xAA, 0xBB};
  struct Case {
    const char* name;
    std::map<uint16_t, Reply> replies;
    int result;
    size_t records_sent;
    std::vector<std::string> lines;
    uint64_t waited_ms;  // on the clock, from the first record on
  };
  // When several answers are missing, the line names the earliest record, #0 here. The three
  // records take 4, 5 and 8 bytes on the line with their indicators: 17 bytes or 170 bits, about
  // 1.5 ms at 115200, counted as 1. A refused write stops the walk after one record, because the
  // first look for answers comes right after it.
  const Case cases[] = {
      {"every record answered with success", {}, 1, 3, {write0, write1, launch}, 0},
      {"answers behind a pending status and a vendor event",
       {{HCI_OP_VS_WRITE_RAM, {{pending, vendor, CommandComplete(HCI_OP_VS_WRITE_RAM)}, 0}}}, 1, 3,
       {write0, write1, launch}, 0},
      {"answers that come late but within the bound",
       {{HCI_OP_VS_WRITE_RAM, {{CommandComplete(HCI_OP_VS_WRITE_RAM)}, 1500}},
        {HCI_OP_VS_LAUNCH_RAM, {{CommandComplete(HCI_OP_VS_LAUNCH_RAM)}, 1500}}},
       1, 3, {write0, write1, launch}, 1500},
      {"a write refused with Command Disallowed (a controller that restarted)",
       {{HCI_OP_VS_WRITE_RAM, {{CommandComplete(HCI_OP_VS_WRITE_RAM, HCI_STATUS_COMMAND_DISALLOWED)}, 0}}}, 0, 1,
       {write0,
        "The controller refused download record #0 (opcode fc4c), status 0c (Command Disallowed): the download stops"},
       0},
      {"a write refused by a Command Status",
       {{HCI_OP_VS_WRITE_RAM, {{{HCI_EV_COMMAND_STATUS, 4, HCI_STATUS_UNSPECIFIED_ERROR, 1, 0x4C, 0xFC}}, 0}}}, 0, 1,
       {write0,
        "The controller refused download record #0 (opcode fc4c), status 1f (Unspecified Error): the download stops"},
       0},
      {"the launch refused",
       {{HCI_OP_VS_LAUNCH_RAM, {{CommandComplete(HCI_OP_VS_LAUNCH_RAM, HCI_STATUS_INVALID_PARAMETERS)}, 0}}}, 0, 3,
       {write0, write1, launch,
        "The controller refused download record #3 (opcode fc4e), status 12 (Invalid HCI Command Parameters): the "
        "download stops"},
       0},
      {"a refusal that comes after the last record",
       {{HCI_OP_VS_LAUNCH_RAM, {{CommandComplete(HCI_OP_VS_LAUNCH_RAM, 0x42)}, 300}}}, 0, 3,
       {write0, write1, launch,
        "The controller refused download record #3 (opcode fc4e), status 42 (an error status the core does not name): "
        "the download stops"},
       1000},  // the answers still out are first waited for with the pause after the download
      {"the records never answered",
       {{HCI_OP_VS_WRITE_RAM, {{}, 0}}, {HCI_OP_VS_LAUNCH_RAM, {{}, 0}}}, 0, 3,
       {write0, write1, launch,
        "The controller did not answer download record #0 (opcode fc4c) within 2000 ms of the line's "
        "time for it: the download stops"},
       2001},  // and the line's time for the three records at 115200, 1 ms
      {"the launch never answered", {{HCI_OP_VS_LAUNCH_RAM, {{}, 0}}}, 0, 3,
       {write0, write1, launch,
        "The controller did not answer download record #3 (opcode fc4e) within 2000 ms of the line's "
        "time for it: the download stops"},
       2000},
      {"answers later than the bound",
       {{HCI_OP_VS_LAUNCH_RAM, {{CommandComplete(HCI_OP_VS_LAUNCH_RAM)}, 2500}}}, 0, 3,
       {write0, write1, launch,
        "The controller did not answer download record #3 (opcode fc4e) within 2000 ms of the line's "
        "time for it: the download stops"},
       2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Opcodes without an entry keep the default, an immediate Command Complete with status 0, and
    // that includes the minidriver command.
    for (const auto& [opcode, reply] : c.replies) driver().script().replies[opcode] = reply;
    UseFile(WriteFile("file.bin", file));
    EXPECT_EQ(DownloadConfigData(), c.result);
    EXPECT_THAT(LinesAfterStart(), ElementsAreArray(c.lines));
    EXPECT_EQ(RecordsSent().size(), c.records_sent) << "nothing is sent after a refusal";
    const std::vector<Request> sends = driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND);
    // sends[0] is the minidriver command, so sends[1] is the first record. Equal times for the
    // first and last record mean that none of the looks in between moved the clock.
    EXPECT_EQ(sends.back().time_ms, sends[1].time_ms) << "no wait between two records";
    EXPECT_EQ(clock_.NowMillis() - sends[1].time_ms, c.waited_ms);
    // Between the first record and the last, the reads only take what is waiting.
    int sends_seen = 0;
    for (const Request& r : driver().requests()) {
      if (r.code == IOCTL_SEND_HCI_COMMAND) ++sends_seen;
      // Two sends seen means the first record is out, and fewer than all means the last one is
      // not. Reads outside that span, such as the one for the minidriver's reply, may wait.
      if (r.code == IOCTL_GET_HCI_EVENT && sends_seen >= 2 && sends_seen < static_cast<int>(sends.size())) {
        EXPECT_EQ(r.TimeoutMs(), 0u) << "a wait between two records";
      }
    }
  }
}

// A look that finds no answer costs the driver a round of its reader: the
// download looks after the first record, after every 32nd and after the last.
TEST_F(DownloadTest, ALongFileLooksForAnswersEvery32Records) {
  Bytes file;
  constexpr int kWrites = 100;
  // Four bytes for each write. The counter in the parameter makes the records differ but has no
  // effect on the walk.
  for (int i = 0; i < kWrites; ++i) file.insert(file.end(), {0x4C, 0xFC, 0x01, static_cast<uint8_t>(i)});
  file.insert(file.end(), {0x4E, 0xFC, 0x04, 1, 0, 0, 0});
  UseFile(WriteFile("file.bin", file));
  EXPECT_EQ(DownloadConfigData(), 1);
  int sends = 0;
  std::vector<int> looks;  // the records sent when the download looked
  for (const Request& r : driver().requests()) {
    if (r.code == IOCTL_SEND_HCI_COMMAND) ++sends;
    const int records = sends - 1;  // the first send is the minidriver command
    // Looks have timeout 0, which leaves out the read of the minidriver's reply. One look may read
    // several times to empty the queue, so reads at the same record count are taken as one.
    if (r.code == IOCTL_GET_HCI_EVENT && r.TimeoutMs() == 0 && (looks.empty() || looks.back() != records)) {
      looks.push_back(records);
    }
  }
  // After record 1, then 32 further on each time: 33, 65, 97. The launch is record 101.
  EXPECT_EQ(looks, (std::vector<int>{1, 33, 65, 97, 101}));  // and after the last
  EXPECT_EQ(RecordsSent().size(), static_cast<size_t>(kWrites + 1));
}

// The driver and the port may hold what was sent for its time on the line:
// at a slow rate the answers take longer than the bound alone, and the wait
// grows by that time (and sleeps through it first).
TEST_F(DownloadTest, AtASlowRateTheBoundGrowsByTheLinesTime) {
  Bytes file;
  constexpr int kWrites = 100;  // 5 bytes each behind its indicator, then the launch's 8: 508 bytes
  for (int i = 0; i < kWrites; ++i) file.insert(file.end(), {0x4C, 0xFC, 0x01, static_cast<uint8_t>(i)});
  file.insert(file.end(), {0x4E, 0xFC, 0x04, 1, 0, 0, 0});
  UseFile(WriteFile("file.bin", file));
  // At 10 bits a byte, 508 bytes are 5080 bits, and 5080 / 1200 is 4.233 s.
  cfg.start_baud_rate = 1200;  // 8N1: 508 bytes take 4233 ms
  // The controller would otherwise listen at 115200 only and hear nothing after the fresh attach
  // at 1200.
  driver().script().rate = 0;
  driver().script().replies[HCI_OP_VS_WRITE_RAM] = {{CommandComplete(HCI_OP_VS_WRITE_RAM)}, 4000};
  // 5000 ms is beyond the 2000 ms bound alone but inside 2000 + 4233 = 6233 ms, so the download
  // succeeds only if the line's time is added.
  driver().script().replies[HCI_OP_VS_LAUNCH_RAM] = {{CommandComplete(HCI_OP_VS_LAUNCH_RAM)}, 5000};
  EXPECT_EQ(DownloadConfigData(), 1);
  EXPECT_EQ(download_answers_waited_ms, 5000u);
  const std::vector<Request> reads = driver().RequestsWithCode(IOCTL_GET_HCI_EVENT);
  const uint64_t last_send = driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND).back().time_ms;
  for (const Request& r : reads) {
    // Looks with timeout 0 may come at once; a read that waits must not start before the line's
    // time is over.
    if (r.TimeoutMs() != 0 && r.time_ms >= last_send) {
      EXPECT_GE(r.time_ms - last_send, 4233u) << "a wake-up inside the line's time";
    }
  }
}

TEST_F(DownloadTest, AnswersThatCannotBeReadEndTheStepWithTheErrorsWords) {
  UseFile(WriteFile("file.bin", {0x4C, 0xFC, 0x00, 0x4E, 0xFC, 0x04, 1, 0, 0, 0}));
  driver().FailRequest(IOCTL_GET_HCI_EVENT, 1, ERROR_DEVICE_NOT_CONNECTED);  // #0 is the minidriver's reply
  EXPECT_EQ(DownloadConfigData(), 0);
  EXPECT_THAT(LinesAfterStart(),
              ElementsAreArray({"HCI_VS_WriteRAM(paramLen=0)",
                                "The answers to the download records cannot be read, error 1167 (the device is not "
                                "connected), a hang-up: the download stops"}));
  // The failed read is the look after the first record, so the launch behind it must not go out.
  EXPECT_EQ(RecordsSent().size(), 1u);
}

TEST_F(DownloadTest, ANameTooLongToFitFailsWithALineOfItsOwn) {
  UseFile("");
  // Set by hand, with an empty name beside it: the flag alone must turn what would be a success
  // with no file into a failure.
  download_file_name_too_long = 1;
  EXPECT_EQ(DownloadConfigData(), 0);
  // ResetSystemRecords does not touch this flag, so leaving it set would fail later downloads in
  // the same process. The check above is an EXPECT, which lets the test reach this line.
  download_file_name_too_long = 0;
  EXPECT_THAT(LinesAfterStart(),
              ElementsAreArray({"The download file's name (DownloadFileName) is longer than 254 characters: the "
                                "download fails"}));
  EXPECT_TRUE(RecordsSent().empty());
}

TEST_F(DownloadTest, AFileThatShrankAfterItsSizeWasTakenSendsNothing) {
  // The size comes from one name, the bytes from the other.
  const std::string big = WriteFile("big.bin", Bytes(100, 0x00));
  const std::string small = WriteFile("small.bin", {0x4C, 0xFC, 0x00});
  UseFile(small);
  // The step expects 100 bytes but the file it opens has 3. Those 3 form a valid record, and still
  // nothing may be sent from a file that was not read whole.
  std::snprintf(size_probe_path, sizeof(size_probe_path), "%s", big.c_str());
  EXPECT_EQ(DownloadConfigData(), 0);
  EXPECT_THAT(LinesAfterStart(), ElementsAreArray({"Read 3 of 100 bytes of the download file"}));
  EXPECT_TRUE(RecordsSent().empty());
}

TEST_F(DownloadTest, FilesLargerThanTheCapAreRefused) {
  // Sparse files: the low half of the last size looks like a small file.
  for (uint64_t size : {uint64_t{DOWNLOAD_FILE_SIZE_MAX} + 1, uint64_t{0x80000000}, uint64_t{0x100000010}}) {
    SCOPED_TRACE(size);
    Fresh();
    const std::string path = WriteFile("huge.bin", {});
    // Sets the length without writing any data, so even the size above 4 GiB takes hardly any disk
    // space.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    UseFile(path);
    EXPECT_EQ(DownloadConfigData(), 0);
    EXPECT_THAT(LinesAfterStart(),
                ElementsAreArray({"The download file " + path + " is larger than 16777216 bytes"}));
    EXPECT_TRUE(RecordsSent().empty());
  }
}

// A null pointer, an empty path and a missing file all give the same value; none of them may pass
// for a file of size 0.
TEST(QueryFileSizeTest, PathsWithoutAFile) {
  EXPECT_EQ(QueryFileSize(nullptr), FILE_SIZE_UNKNOWN);
  EXPECT_EQ(QueryFileSize(""), FILE_SIZE_UNKNOWN);
  EXPECT_EQ(QueryFileSize("/nonexistent/krt/x"), FILE_SIZE_UNKNOWN);
}

// The file is opened right after its size is taken: a FIFO there would block
// that open for good, a device would never end.
TEST_F(DownloadTest, AFileThatIsNotARegularFileIsNeverOpened) {
  // Made once, before the loop: Fresh keeps the directory, so the FIFO is still there for its
  // case.
  const std::string fifo = (dir_ / "fifo.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {{fifo, "a FIFO"}, {"/dev/zero", "a character device"}};
  for (const auto& [path, kind] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(QueryFileSize(path.c_str()), FILE_SIZE_UNKNOWN);
    // The last error tells a path that exists but is no regular file from one that is missing.
    EXPECT_EQ(GetLastError(), ERROR_BAD_FILE_TYPE);
    Fresh();
    UseFile(path);
    EXPECT_EQ(DownloadConfigData(), 0);
    EXPECT_THAT(LinesAfterStart(), ElementsAreArray({"The download file " + path + " cannot be used (" + kind +
                                                     ", not a regular file): the download fails"}));
    EXPECT_TRUE(RecordsSent().empty());
  }
}

// Between the size and the open, another user may put a FIFO in the file's
// place: the open neither waits for a writer nor takes what it finds there.
TEST_F(DownloadTest, AFifoPutInTheFilesPlaceAfterItsSizeWasTakenIsNotWaitedOn) {
  const std::string file = WriteFile("download.bin", {0x4C, 0xFC, 0x00});
  const std::string fifo = (dir_ / "swapped.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UseFile(fifo);  // the size comes from one name, the open from the other
  // The probe sees a regular file of 3 bytes, so the check of the size passes and only the open
  // meets the FIFO. The FIFO has no writer, so a plain blocking open would hang the test. The line
  // names the probed path, not the one opened.
  std::snprintf(size_probe_path, sizeof(size_probe_path), "%s", file.c_str());
  EXPECT_EQ(DownloadConfigData(), 0);
  EXPECT_THAT(LinesAfterStart(), ElementsAreArray({"The download file " + file +
                                                   " cannot be used (a FIFO, not a regular file): the download fails"}));
  EXPECT_TRUE(RecordsSent().empty());
}

TEST(FindMalformedRecordTest, NeverLooksPastTheBlock) {
  // Each prefix of a valid file is checked in a block of exactly its size, so
  // a read past the end is caught by the sanitizers.
  const Bytes file = {0x4C, 0xFC, 0x02, 1, 2, 0x4E, 0xFC, 0x04, 0, 0, 1, 0};
  // Runs up to and including the full length, so both the empty block and the whole file are
  // covered.
  for (size_t n = 0; n <= file.size(); ++n) {
    std::vector<uint8_t> block(file.begin(), file.begin() + static_cast<long>(n));
    const int64_t bad = FindMalformedRecord(block.data(), static_cast<uint32_t>(n));
    // Only a cut between records is well formed: after 0 bytes, after the write of 3 + 2 = 5, and
    // after the launch of 7 more, which is all 12. At any other length the result must be the
    // offset of the cut record, not -1.
    const bool whole = n == 0 || n == 5 || n == file.size();
    EXPECT_EQ(bad == -1, whole) << n;
  }
}

}  // namespace
}  // namespace krt_test
