// The btsnoop writer, the capture setting, and the analysers reading what the
// writer makes.
#include "driver/btsnoop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "driver/btsnoop_format.h"
#include "driver/capture_setting.h"
#include "platform/posix/hive.h"
#include "platform/posix/regular_file.h"
#include "tests/support/btsnoop_reader.h"
#include "tests/support/hive_file.h"
#include "tests/support/not_tested.h"
#include "transport/hci.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The packets leave out their type byte, because Write takes it as a separate argument and puts it
// in front. The three bytes here therefore become four in a record.
const Bytes kResetCommand = {0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const Bytes kAclPacket = {0x01, 0x20, 0x02, 0x00, 0x04, 0x0E};
// A moment on the Unix scale: 2023-11-14 22:13:20.123456 UTC.
constexpr uint64_t kSomeUnixMicros = 1700000000123456ULL;

// Reads the whole file in binary. A file that cannot be opened yields an empty vector, so it shows
// up as a failed comparison and not as an exception.
Bytes FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test a fresh directory and a capture path inside it. The capture file does not exist
// until a test creates a writer, and the directory goes away with whatever was left in it.
class BtsnoopWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/krt61xinit-btsnoop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "capture.btsnoop";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the wall clock with a fixed moment, so a test can predict the timestamp bytes. A
  // caller that drops the returned pointer ends the writer with that statement, before the file is
  // read back.
  std::unique_ptr<driver::BtsnoopWriter> Create(uint64_t unix_micros = kSomeUnixMicros) {
    int err = 0;
    auto writer = driver::BtsnoopWriter::Create(path_.string(), &err, [unix_micros] { return unix_micros; });
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_NE(writer, nullptr) << std::strerror(err);
    return writer;
  }

  // Writes a reset, its answer and a data packet, as a bring-up would.
  void WriteExchange(driver::BtsnoopWriter& writer) {
    // Tests depend on this order and on there being three packets: their record sizes are 28, 31
    // and 31 bytes, counting a 24-byte record header and the type byte.
    writer.Write(driver::Direction::kSent, H4_COMMAND, kResetCommand);
    writer.Write(driver::Direction::kReceived, H4_EVENT, kResetComplete);
    writer.Write(driver::Direction::kReceived, H4_ACL, kAclPacket);
  }

  fs::path dir_;
  fs::path path_;
};

// The numbers are stored with the high byte first: eight bytes of magic with its closing zero,
// four for version 1 and four for the datalink, 0x03EA or 1002, which makes 16 bytes.
TEST_F(BtsnoopWriterTest, HeaderIsTheMagicVersionOneAndTheUartDatalink) {
  Create();
  EXPECT_EQ(FileBytes(path_), (Bytes{'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA}));
}

TEST_F(BtsnoopWriterTest, ARecordIsLengthsFlagsDropsTimestampThenThePacketWithItsTypeByte) {
  Create(kSomeUnixMicros)->Write(driver::Direction::kSent, H4_COMMAND, kResetCommand);
  const Bytes bytes = FileBytes(path_);
  // The 4 is the type byte plus the three bytes of the command. The same 4 appears below as both
  // the original and the included length, since nothing is cut from the packet.
  ASSERT_EQ(bytes.size(), btsnoop::kFileHeaderSize + btsnoop::kRecordHeaderSize + 4);
  // The constant is the distance in microseconds from the btsnoop epoch to the Unix epoch, so
  // adding it moves a Unix time onto the file's scale.
  const uint64_t stamp = kSomeUnixMicros + 0x00dcddb30f2f8000ULL;
  Bytes expected = {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 0};
  // Emits the 64-bit stamp from its highest byte to its lowest: shift 56 gives the top byte, shift
  // 0 the bottom one, and the cast drops everything above the eight bits wanted.
  for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<uint8_t>(stamp >> shift));
  expected.insert(expected.end(), {0x01, 0x03, 0x0C, 0x00});
  EXPECT_EQ(Bytes(bytes.begin() + btsnoop::kFileHeaderSize, bytes.end()), expected);
}

// With the clock at Unix time 0, the stamp in the record is the bare offset between the two
// epochs, which checks that constant apart from any real date.
TEST_F(BtsnoopWriterTest, TimestampsCountFromTheYearZero) {
  Create(0)->Write(driver::Direction::kSent, H4_COMMAND, kResetCommand);
  const krt_test::BtsnoopCapture capture = krt_test::ReadBtsnoopFile(path_);
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].timestamp, 0x00dcddb30f2f8000ULL);  // 1970-01-01 00:00 UTC
}

struct FlagCase {
  const char* name;
  driver::Direction direction;
  uint8_t indicator;
  uint32_t flags;
};

// The writer fixture is a plain test class, so the parameter comes from a second base. This lets
// the flag tests reuse Create and the temporary directory.
class BtsnoopFlagTest : public BtsnoopWriterTest, public testing::WithParamInterface<FlagCase> {};

TEST_P(BtsnoopFlagTest, DirectionAndKindMakeTheFlags) {
  // The same packet serves every case, so a difference in flags can come only from the direction
  // and the type byte.
  const Bytes packet = {0x01, 0x00, 0x00, 0x00};
  Create()->Write(GetParam().direction, GetParam().indicator, packet);
  const krt_test::BtsnoopCapture capture = krt_test::ReadBtsnoopFile(path_);
  ASSERT_EQ(capture.records.size(), 1u);
  // Bit 0 is set for a received packet and bit 1 for a command or event. A sent command gives 2, a
  // received event 2 + 1 = 3, and received data of any kind 1.
  EXPECT_EQ(capture.records[0].flags, GetParam().flags);
  EXPECT_EQ(capture.records[0].data.front(), GetParam().indicator);
}

// GoogleTest finds this overload through the namespace of the type, so it must stay beside the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

// The case names become part of the test names, so they may hold only letters, digits and
// underscores and must differ from one another.
INSTANTIATE_TEST_SUITE_P(
    Packets, BtsnoopFlagTest,
    testing::Values(FlagCase{"command_sent", driver::Direction::kSent, H4_COMMAND, 2},
                    FlagCase{"event_received", driver::Direction::kReceived, H4_EVENT, 3},
                    FlagCase{"acl_received", driver::Direction::kReceived, H4_ACL, 1},
                    FlagCase{"sco_received", driver::Direction::kReceived, H4_SCO, 1},
                    FlagCase{"iso_received", driver::Direction::kReceived, H4_ISO, 1}),
    [](const testing::TestParamInfo<FlagCase>& c) { return std::string(c.param.name); });

// The first writer is destroyed at the end of its statement, leaving three records. Appending
// would give four records here, and overwriting without truncating would leave old bytes after the
// new one.
TEST_F(BtsnoopWriterTest, CreatingTruncatesAnOlderCapture) {
  WriteExchange(*Create());
  Create()->Write(driver::Direction::kSent, H4_COMMAND, kResetCommand);
  const krt_test::BtsnoopCapture capture = krt_test::ReadBtsnoopFile(path_);
  ASSERT_EQ(capture.error, "");
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.trailing_bytes, 0u);
}

// The parent directory is missing, so the open itself fails. The error has to come back through
// the pointer, together with a null writer.
TEST_F(BtsnoopWriterTest, AFileThatCannotBeCreatedGivesTheOsError) {
  int err = 0;
  EXPECT_EQ(driver::BtsnoopWriter::Create((dir_ / "missing" / "capture.btsnoop").string(), &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

// Every record is in the file as soon as it is written: a process killed
// right after leaves all of them, with nothing cut short.
TEST_F(BtsnoopWriterTest, AKilledWriterLeavesEveryRecordItWrote) {
  constexpr int kExchanges = 50;
  // The writer has to live in a child process, since the signal that ends it would otherwise end
  // the test program too.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int err = 0;
    auto writer = driver::BtsnoopWriter::Create(path_.string(), &err);
    for (int i = 0; writer && i < kExchanges; ++i) WriteExchange(*writer);
    // Data still held in a buffer of the process would be lost here, while data already handed to
    // the kernel stays in the file. The count of 3 * 50 = 150 records below tells the two apart.
    raise(SIGKILL);  // no destructor, no exit handler runs
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Confirms that the child died from a signal and did not leave through a normal exit, which
  // could have flushed buffers and made the test pass for the wrong reason.
  ASSERT_TRUE(WIFSIGNALED(status));
  const krt_test::BtsnoopCapture capture = krt_test::ReadBtsnoopFile(path_);
  ASSERT_EQ(capture.error, "");
  EXPECT_EQ(capture.records.size(), 3u * kExchanges);
  EXPECT_EQ(capture.trailing_bytes, 0u);
  EXPECT_EQ(capture.records.back().data, (Bytes{H4_ACL, 0x01, 0x20, 0x02, 0x00, 0x04, 0x0E}));
}

// A file cut anywhere (a full disk, a copy taken while it grows) still reads
// up to its last whole record.
TEST_F(BtsnoopWriterTest, AFileCutAnywhereReadsItsWholeRecords) {
  WriteExchange(*Create());
  const Bytes whole = FileBytes(path_);
  // Where each of the three records ends.
  const size_t first_end = btsnoop::kFileHeaderSize + btsnoop::kRecordHeaderSize + 1 + kResetCommand.size();
  // With a 16-byte file header the records end at 44, 75 and 106, the last being the size of the
  // file.
  const size_t end_of[] = {first_end, first_end + btsnoop::kRecordHeaderSize + 1 + kResetComplete.size(),
                           whole.size()};
  // Starts at the bare file header, where no record is expected, and includes the uncut file,
  // where all three are.
  for (size_t cut = btsnoop::kFileHeaderSize; cut <= whole.size(); ++cut) {
    const krt_test::BtsnoopCapture capture = krt_test::ParseBtsnoop(std::span(whole).first(cut));
    // A record counts as whole when its end lies at or before the cut. A cut at 60 passes only the
    // end at 44, so one record is expected; a cut at exactly 75 gives two.
    const size_t complete = std::count_if(std::begin(end_of), std::end(end_of), [cut](size_t e) { return e <= cut; });
    ASSERT_EQ(capture.records.size(), complete) << "cut at " << cut;
    // What is left over is measured from the end of the last whole record, or from the file header
    // if there is none. For a cut at 60 that is 60 - 44 = 16 trailing bytes.
    const size_t last_end = complete == 0 ? btsnoop::kFileHeaderSize : end_of[complete - 1];
    EXPECT_EQ(capture.trailing_bytes, cut - last_end) << "cut at " << cut;
  }
}

// A record that does not fit any more is taken back and the capture stops
// with one line, so the file stays readable to its end.
TEST_F(BtsnoopWriterTest, ARecordThatCannotBeWrittenWholeIsTakenBackAndStopsTheCapture) {
  const size_t first_record = btsnoop::kRecordHeaderSize + 1 + kResetCommand.size();
  int said[2];  // the child's standard error; a pipe, which the file size limit leaves alone
  ASSERT_EQ(pipe(said), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // From here on the child's error output goes into the pipe, so the parent can compare the
    // exact text after the child has ended.
    dup2(said[1], STDERR_FILENO);
    // The default action of this signal kills the process, so the writer would never get to handle
    // the failed write.
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG or comes back short
    // 16 + 28 + 10 = 54 bytes: the first record fits and the second, of 31 bytes, has room for
    // only 10. This forces a partial record that the writer must take back.
    const rlim_t limit = btsnoop::kFileHeaderSize + first_record + 10;
    const rlimit file_size{limit, limit};
    // The limit belongs to the process that sets it, so it is set in the child and the parent can
    // go on writing files normally.
    setrlimit(RLIMIT_FSIZE, &file_size);
    int err = 0;
    auto writer = driver::BtsnoopWriter::Create(path_.string(), &err);
    // The exit codes tell the parent what went wrong: 2 means no writer was created, 3 that the
    // capture did not stop, 0 that it did.
    if (!writer) _exit(2);
    WriteExchange(*writer);
    // One more write after the failure. It must add neither a record nor a second message, which
    // the record count and the exact text below both check.
    writer->Write(driver::Direction::kSent, H4_COMMAND, kResetCommand);
    // _exit skips the exit handlers and the stream flushing that the child inherited from the test
    // program.
    _exit(writer->stopped() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const krt_test::BtsnoopCapture capture = krt_test::ReadBtsnoopFile(path_);
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.trailing_bytes, 0u);
  // The parent must give up its own copy of the write end before reading. Otherwise a child that
  // said nothing would leave the read waiting forever instead of returning 0.
  close(said[1]);
  // Zero-filled and read one byte short of its size, so the text is terminated whatever length
  // arrives.
  char text[256] = {};
  EXPECT_GT(read(said[0], text, sizeof(text) - 1), 0);
  close(said[0]);
  EXPECT_EQ(std::string(text),
            "QUENTRAL: capture stopped, cannot write " + path_.string() + ": File too large\n");
}

// --- The setting: the environment, else the hive --------------------------------

struct SettingCase {
  const char* name;
  const char* variable;  // nullptr: unset
  std::optional<krt_test::HiveValue> hive_value;  // nothing: no such value
  // Nothing here means that capture is off.
  std::optional<std::string> expected;
};

// Points the settings lookup at a hive and a variable made by the test. Both live in the
// environment, which the whole test program shares, so their earlier state is saved first and put
// back afterwards.
class CaptureSettingFixture : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-capture-setting-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Both variables must be saved before UseHive or UseVariable changes them, or TearDown would
    // restore a test's own value.
    Remember(platform::kMachineHiveVariable);
    Remember(driver::kCaptureVariable);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again and not set to an empty string, since an empty
      // capture variable has a meaning of its own: it turns capture off.
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }

  void Remember(const char* name) {
    // The text is copied into a string at once, because the pointer from getenv may no longer hold
    // after a later setenv.
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  // Writes the hive from settings_ as it stands at the call, so a test that needs further settings
  // must add them first. Without a value the capture key is left out altogether, which differs
  // from an empty value.
  void UseHive(const std::optional<krt_test::HiveValue>& value) {
    krt_test::HiveKeys keys = {{krt_test::kSettingsKeyPath, settings_}};
    if (value) keys.push_back({"HKEY_LOCAL_MACHINE\\Software\\KRT61xInit\\Capture", {{"File", *value}}});
    const fs::path hive = dir_ / "registry.reg";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything looks it up.
    std::ofstream(hive, std::ios::binary) << krt_test::HiveText(keys);
    setenv(platform::kMachineHiveVariable, hive.c_str(), 1);
    // Comes after the file and the variable are in place, so that the next lookup starts from them
    // and not from a hive used earlier in the same process.
    platform::ForgetMachineHive();
  }

  // A null pointer unsets the variable, so the hive decides; an empty string sets it, which
  // overrides the hive and turns capture off.
  void UseVariable(const char* value) {
    if (value) setenv(driver::kCaptureVariable, value, 1);
    else unsetenv(driver::kCaptureVariable);
  }

  fs::path dir_;
  krt_test::HiveValues settings_ = {{"PortNumber", 3u}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CaptureSettingTest : public CaptureSettingFixture, public testing::WithParamInterface<SettingCase> {};

TEST_P(CaptureSettingTest, NamesTheFileOrTurnsCaptureOff) {
  UseHive(GetParam().hive_value);
  UseVariable(GetParam().variable);
  EXPECT_EQ(driver::CapturePathFromSettings(), GetParam().expected);
}

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Settings, CaptureSettingTest,
    testing::Values(
        SettingCase{"nothing_set", nullptr, std::nullopt, std::nullopt},
        SettingCase{"hive_names_a_file", nullptr, krt_test::HiveValue{std::string("/var/log/run.btsnoop")},
                    "/var/log/run.btsnoop"},
        SettingCase{"hive_value_empty", nullptr, krt_test::HiveValue{std::string()}, std::nullopt},
        SettingCase{"hive_value_not_text", nullptr, krt_test::HiveValue{1u}, std::nullopt},
        SettingCase{"variable_names_a_file", "/tmp/a.btsnoop", std::nullopt, "/tmp/a.btsnoop"},
        SettingCase{"variable_overrides_the_hive", "/tmp/a.btsnoop",
                    krt_test::HiveValue{std::string("/var/log/run.btsnoop")}, "/tmp/a.btsnoop"},
        SettingCase{"empty_variable_turns_the_hive_off", "",
                    krt_test::HiveValue{std::string("/var/log/run.btsnoop")}, std::nullopt}),
    [](const testing::TestParamInfo<SettingCase>& c) { return std::string(c.param.name); });

TEST_F(CaptureSettingFixture, ACaptureThatCannotBeOpenedSaysSoInOneLineAndIsLeftOut) {
  UseHive(std::nullopt);
  const std::string path = (dir_ / "missing" / "run.btsnoop").string();
  UseVariable(path.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(driver::OpenRunCapture(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUENTRAL: cannot open capture " + path + ": No such file or directory; the run goes on without it\n");
}

// The capture never replaces a file the run reads, by whatever name, and is
// only ever a regular file: opening a FIFO would block before the controller
// is touched.
TEST_F(CaptureSettingFixture, ACaptureIsRefusedWhereItWouldReplaceAnInputOrIsNoRegularFile) {
  const fs::path download = dir_ / "download.bin";
  std::ofstream(download, std::ios::binary) << "records";
  // Must come before UseHive, which writes these settings out. It is what makes the download file
  // an input of the run.
  settings_.push_back({"DownloadFileName", download.string()});
  UseHive(std::nullopt);
  const fs::path hive = dir_ / "registry.reg";
  // Taken before the refusals are tried, to show at the end that none of them changed the registry
  // file.
  const Bytes hive_bytes = FileBytes(hive);
  fs::create_symlink(hive, dir_ / "hive-link");
  // A hard link is a regular file like any other, so only comparing the files themselves, and not
  // their paths, can show that it is the download. The expected reason names the download although
  // the file now has two names.
  fs::create_hard_link(download, dir_ / "download-link");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  const struct {
    fs::path path;
    std::string why;
  } kRefused[] = {
      {hive, "it is the registry file, which the run reads"},
      {dir_ / "hive-link", "a symbolic link, not a regular file"},
      {download, "it is the download file, which the run reads"},
      {dir_ / "download-link", "it is the download file, which the run reads"},
      {dir_ / "fifo", "a FIFO, not a regular file"},
      {dir_, "a directory, not a regular file"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.path);
    UseVariable(c.path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver::OpenRunCapture(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QUENTRAL: cannot open capture " + c.path.string() + ": " + c.why + "; the run goes on without it\n");
  }
  EXPECT_EQ(FileBytes(hive), hive_bytes);
  // The length of the text "records" written above; a capture that had opened the file would have
  // truncated it.
  EXPECT_EQ(fs::file_size(download), 7u);
}

// Planted in a directory that others can write, a capture file could make the
// run rewrite a file it must not touch: it never follows a link at its last
// component, never writes into another user's file or through a second name.
TEST_F(CaptureSettingFixture, ACaptureIsRefusedWhereSomeoneElseControlsTheFile) {
  UseHive(std::nullopt);
  const fs::path precious = dir_ / "precious";
  std::ofstream(precious, std::ios::binary) << "keep";
  ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
  fs::create_symlink(precious, dir_ / "to-precious");
  // The target does not exist, so an open that followed the link would create it. That is checked
  // at the end through the target's own path.
  fs::create_symlink(dir_ / "not-yet", dir_ / "dangling");
  fs::create_hard_link(precious, dir_ / "second-name");
  const fs::path foreign = dir_ / "foreign";
  std::ofstream(foreign, std::ios::binary) << "theirs";
  // Giving a file away needs privilege, so the result is kept and the ownership case is added only
  // where it worked. Elsewhere the file still belongs to this user and would not be refused for
  // its owner.
  const bool can_chown = chown(foreign.c_str(), 65534, 65534) == 0;  // as root, to nobody

  struct Case {
    fs::path path;
    std::string why;
  };
  std::vector<Case> refused = {
      {dir_ / "to-precious", "a symbolic link, not a regular file"},
      {dir_ / "dangling", "a symbolic link, not a regular file"},
      {dir_ / "second-name", "it has another name (a hard link), which the capture would write through"},
  };
  if (can_chown) {
    refused.push_back({foreign, "it belongs to " + platform::OwnerOf(65534) + ", not to this run's user"});
  }
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    // Foreseeing and opening must give the same verdict, so a dry run reports the refusal that the
    // real run would meet.
    for (driver::CaptureIntent intent : {driver::CaptureIntent::kForesee, driver::CaptureIntent::kOpen}) {
      const driver::CaptureFile judged = driver::OpenCaptureFile(c.path.string(), intent);
      EXPECT_EQ(judged.fd, -1);
      EXPECT_EQ(judged.refusal, c.why);
    }
    UseVariable(c.path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver::OpenRunCapture(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QUENTRAL: cannot open capture " + c.path.string() + ": " + c.why + "; the run goes on without it\n");
  }
  EXPECT_EQ(FileBytes(precious), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(dir_ / "not-yet")) << "a dangling link's target was created";
  EXPECT_EQ(FileBytes(foreign).size(), 6u);
  // Placed last so that the link cases have run and been checked by the time the test reports
  // itself as skipped.
  if (!can_chown) GTEST_SKIP() << "not root: a file of another user cannot be made";
}

TEST_F(CaptureSettingFixture, ANewCaptureIsTheRunUsersAlone) {
  UseHive(std::nullopt);
  const fs::path path = dir_ / "new.btsnoop";
  UseVariable(path.c_str());
  // With no bits masked, the file shows exactly the mode that the writer asked for. Under a common
  // umask such as 077, a wider request would also end up as 0600 and go unnoticed.
  const mode_t before = umask(0);  // the mode is the writer's, not the umask's
  const std::unique_ptr<driver::BtsnoopWriter> writer = driver::OpenRunCapture();
  // Restored before the first assertion, since a failing ASSERT leaves the function and would pass
  // the open umask on to later tests.
  umask(before);
  ASSERT_NE(writer, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// The dry run asks the same question and changes nothing: a missing file stays
// missing, an older capture keeps its bytes.
TEST_F(CaptureSettingFixture, ForeseeingACaptureChangesNothing) {
  UseHive(std::nullopt);
  const fs::path older = dir_ / "older.btsnoop";
  std::ofstream(older, std::ios::binary) << "an older capture";
  // An empty reason means the capture would be accepted. The second and third files are both
  // absent, but only the third is refused, because its directory is missing too.
  const struct {
    fs::path path;
    bool exists;
    std::string why;
  } kCases[] = {
      {older, true, ""},
      {dir_ / "new.btsnoop", false, ""},
      {dir_ / "missing" / "new.btsnoop", false, "No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const driver::CaptureFile judged = driver::OpenCaptureFile(c.path.string(), driver::CaptureIntent::kForesee);
    // No descriptor is handed out even for an acceptable file; the answer lies in the other two
    // fields.
    EXPECT_EQ(judged.fd, -1);
    EXPECT_EQ(judged.exists, c.exists);
    EXPECT_EQ(judged.refusal, c.why);
  }
  EXPECT_EQ(fs::file_size(older), 16u);
  EXPECT_FALSE(fs::exists(dir_ / "new.btsnoop"));
}

TEST_F(CaptureSettingFixture, ACapturePathWithControlBytesIsShownEscaped) {
  UseHive(std::nullopt);
  // The name holds a real escape byte, which a terminal would obey as the start of a control
  // sequence. The message must spell it as the four characters \x1b and leave the printable rest
  // unchanged.
  const std::string path = (dir_ / "missing" / "a\x1b[2Jb").string();
  UseVariable(path.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(driver::OpenRunCapture(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QUENTRAL: cannot open capture " + (dir_ / "missing").string() +
                                                        "/a\\x1b[2Jb: No such file or directory; the run goes on without it\n");
}

TEST_F(CaptureSettingFixture, TheRunsCaptureStartsEmptyAtTheNamedFile) {
  UseHive(std::nullopt);
  const fs::path path = dir_ / "run.btsnoop";
  std::ofstream(path) << "an older capture";
  UseVariable(path.c_str());
  // The returned writer is a temporary and is gone after this statement, so the size is taken from
  // a closed file with no packets written to it.
  ASSERT_NE(driver::OpenRunCapture(), nullptr);
  EXPECT_EQ(fs::file_size(path), btsnoop::kFileHeaderSize);
}

// --- The analysers read what the writer makes ------------------------------------

class AnalyserTest : public BtsnoopWriterTest, public testing::WithParamInterface<krt_test::Analyser> {};

TEST_P(AnalyserTest, ReadsTheResetItsCommandCompleteAndAData) {
  // Uses the real clock in place of the fixed moment, so the analysers see timestamps like those
  // of an actual run.
  WriteExchange(*Create(driver::BtsnoopWriter::SystemWallClock()));
  const krt_test::Analyser& analyser = GetParam();
  // No result means the program is not installed, which is kept apart from a program that ran and
  // failed; the latter is caught by the exit status below.
  const std::optional<krt_test::ToolRun> run = krt_test::RunIfInstalled({analyser.program, "-r", path_.string()});
  if (!run) {
    KRT_SKIP_UNLESS_CI(std::string("opening a capture with ") + analyser.program + ": it is not installed (Debian package " +
                       analyser.package + ", tools/install-deps --tests)");
  }
  EXPECT_EQ(run->status, 0) << run->output;
  // Each expected text is searched for separately, so neither their order nor the surrounding
  // layout of the analyser's output matters.
  for (const std::string& text : analyser.shows_reset) {
    EXPECT_NE(run->output.find(text), std::string::npos) << run->output;
  }
  EXPECT_NE(run->output.find(analyser.shows_data), std::string::npos) << run->output;
}

INSTANTIATE_TEST_SUITE_P(
    Analysers, AnalyserTest, testing::ValuesIn(krt_test::CaptureAnalysers()),
    [](const testing::TestParamInfo<krt_test::Analyser>& c) { return std::string(c.param.program); });

}  // namespace
