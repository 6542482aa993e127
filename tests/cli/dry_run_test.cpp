// The dry run against hives, ports and download files made for each case.
#include "cli/dry_run.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/transport_config.h"
#include "platform/posix/hive.h"
#include "tests/support/hive_file.h"

namespace {

namespace fs = std::filesystem;
using krt_test::HiveKeys;
using krt_test::HiveValues;

// A write record (5 parameter bytes) and a launch record at 0x000a0000.
const std::string kWrite5("\x4c\xfc\x05\x01\x02\x03\x04\x05", 8);
// The length is given because the bytes contain zeros, at which a C string would end. A record is
// a two-byte code, a parameter count and that many bytes, here 4 after 4e fc 04.
const std::string kLaunch("\x4e\xfc\x04\x00\x00\x0a\x00", 7);
const std::string kOther("\x01\x10\x00", 3);

// What a case works with: a directory of its own and a pty whose slave is the port.
struct Bench {
  fs::path dir;
  std::string port;  // the pty's slave
  std::string Path(const char* name) const { return (dir / name).string(); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next step reads it.
  void Write(const char* name, const std::string& bytes) const { std::ofstream(dir / name, std::ios::binary) << bytes; }
};

// The settings of a run that can proceed: COM3 on the bench's pty, 115200 to 921600, RTS/CTS.
HiveValues GoodSettings(const Bench& bench) {
  // Cases derive their own settings from these with Replaced and Without, so a change here reaches
  // the rows built on them.
  return {{"Type", 0u},           {"PortNumber", 3u},     {"BaudRate", 921600u},
          {"StartBaudRate", 115200u}, {"UseFlowControl", 1u}, {"StopBits", 0u},
          {"Parity", 0u},         {"ByteSize", 8u},       {"DownloadFileName", bench.Path("download.bin")}};
}

// The port map is keyed the other way round: the device path is the value's name and COM3 its
// data, so PortNumber 3 leads to bench.port.
HiveKeys WithPortMap(const Bench& bench, HiveValues settings) {
  return {{krt_test::kSettingsKeyPath, std::move(settings)}, {krt_test::kSerialCommKeyPath, {{bench.port, std::string("COM3")}}}};
}

// Exact match on the name; a name that is absent changes nothing, so a mistyped one would leave
// the case testing the good settings.
HiveValues Replaced(HiveValues values, const std::string& name, krt_test::HiveValue value) {
  for (auto& [n, v] : values) {
    if (n == name) v = value;
  }
  return values;
}

HiveValues Without(HiveValues values, const std::string& name) {
  std::erase_if(values, [&](const auto& entry) { return entry.first == name; });
  return values;
}

struct DryRunCase {
  const char* name;
  // Writes the hive (registry.reg) and what else the case needs.
  std::function<void(const Bench&)> prepare;
  // 0 when a run can proceed, even with warnings; 1 when the check found an error.
  int status;
  std::vector<std::string> says;      // lines of the output, or parts of them
  std::vector<std::string> never = {};  // never in the output
};

void WriteHive(const Bench& bench, const HiveKeys& keys) { bench.Write("registry.reg", krt_test::HiveText(keys)); }

void Standard(const Bench& bench) {
  // Four records of 8, 3, 8 and 7 bytes make the 26 bytes of the file. The three that are sent
  // total 23 bytes and take one more byte each on the wire, 26 again; at 10 bits a byte that is
  // 260 / 115200 = 0.002 s.
  bench.Write("download.bin", kWrite5 + kOther + kWrite5 + kLaunch);
  WriteHive(bench, WithPortMap(bench, GoodSettings(bench)));
}

const DryRunCase kCases[] = {
    {"ARunCanProceed", Standard, 0,
     {"  PortNumber        3 (stored)", "  BaudRate          921600 (stored)",
      "port: COM3 is ", ", a serial device that a run could claim now (nobody else holds it)",
      ", 26 bytes, well formed: 2 HCI_VS_WriteRAM and 1 HCI_VS_LaunchRAM records sent, 1 others skipped; "
      "26 bytes on the wire, 0.002 s at 115200 bit/s",
      "a run can proceed", "capture: off"},
     {"error:", "warning:"}},
    {"MissingValuesShowTheirDefaults",
     [](const Bench& b) {
       // One record of 7 bytes, 8 on the wire: 80 bits at 115200 bit/s is 0.0007 s, shown as
       // 0.001.
       b.Write("download.bin", kLaunch);
       HiveValues values = {{"PortNumber", 3u}, {"DownloadFileName", b.Path("download.bin")}};
       WriteHive(b, WithPortMap(b, values));
     },
     0,
     {"  Type              0 (default)", "  BaudRate          115200 (default)", "  ByteSize          8 (default)",
      "  PortNumber        3 (stored)", "8 bytes on the wire, 0.001 s at 115200 bit/s"}},
    {"ANumberLongerThanFourBytesCountsAsMissing",
     [](const Bench& b) {
       Standard(b);
       std::string text = krt_test::HiveText(WithPortMap(b, Without(GoodSettings(b), "StartBaudRate")));
       // A second section for the settings key adds a value of five bytes. Its first four read as
       // 0x0001c200, which is 115200, the default too, so the number alone could not tell the
       // cases apart; the words after it do.
       text += "[HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\r\n\"StartBaudRate\"=hex:00,c2,01,00,00\r\n";
       b.Write("registry.reg", text);
     },
     0, {"  StartBaudRate     115200 (default: the stored data is too long and counts as missing)"}},
    {"MisspelledNamesAreNamedWithTheirCloseMatch",
     [](const Bench& b) {
       Standard(b);
       // The right name is taken out, so that the default 115200 in the output shows that BaudRte
       // was not read in its place.
       HiveValues values = Without(GoodSettings(b), "BaudRate");
       values.push_back({"BaudRte", 921600u});
       values.push_back({"downloadfilenames", std::string("x")});
       // No suggestion is expected for this one: the line looked for ends right after "is not
       // read".
       values.push_back({"Colour", 1u});
       WriteHive(b, WithPortMap(b, values));
     },
     0,
     {"warning: the value \"BaudRte\" in the settings key is not a setting and is not read (did you mean \"BaudRate\"?)",
      "warning: the value \"downloadfilenames\" in the settings key is not a setting and is not read (did you mean "
      "\"DownloadFileName\"?)",
      "warning: the value \"Colour\" in the settings key is not a setting and is not read\n",
      "  BaudRate          115200 (default)"}},
    {"NamesACaseFoldedNameAsKnown",
     [](const Bench& b) {
       Standard(b);
       std::string text = krt_test::HiveText(WithPortMap(b, Without(GoodSettings(b), "Parity")));
       // The value still counts under PARITY, as registry names are compared without regard to
       // case; the absence of a warning is what the case checks.
       b.Write("registry.reg", text + "[HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\r\n\"PARITY\"=dword:0\r\n");
     },
     0, {"a run can proceed"}, {"warning:"}},
    {"AMissingHiveIsNamed", [](const Bench&) {}, 1,
     {"hive: ", "registry.reg (No such file or directory)", "error: the hive ", " does not exist"}},
    {"AHiveThatCannotBeParsedIsAnError",
     [](const Bench& b) { b.Write("registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\x]\r\n\"a\"=\"open\r\n"); },
     1, {"registry.reg (exists)", "error: registry file ", "line 4", "error: the settings key "}},
    {"ATransportTypeOtherThanZeroStopsTheReading",
     [](const Bench& b) {
       Standard(b);
       // A Type other than 0 ends the reading, which is why PortNumber shows as not read and no
       // port line may appear.
       WriteHive(b, WithPortMap(b, Replaced(GoodSettings(b), "Type", 1u)));
     },
     1,
     {"  Type              1 (stored)", "  PortNumber        (not read)",
      "error: Type 1: only 0 (UART) is accepted; a run fails (\"Failed to read config\")"},
     {"port:"}},
    {"APortWithoutADeviceFile",
     [](const Bench& b) {
       Standard(b);
       WriteHive(b, WithPortMap(b, Replaced(GoodSettings(b), "PortNumber", 0u)));
     },
     1, {"error: the port COM0 has no device file"}},
    {"APortThatIsNoSerialDevice",
     [](const Bench& b) {
       Standard(b);
       // An ordinary empty file: it opens, but terminal calls on it fail with ENOTTY, whose words
       // the output carries.
       b.Write("not-a-tty", "");
       HiveKeys keys = {{krt_test::kSettingsKeyPath, GoodSettings(b)},
                        {krt_test::kSerialCommKeyPath, {{b.Path("not-a-tty"), std::string("COM3")}}}};
       WriteHive(b, keys);
     },
     1, {"error: the port COM3: cannot claim ", "not-a-tty: Inappropriate ioctl for device (not a serial device)"}},
    {"APortThatDoesNotExist",
     [](const Bench& b) {
       Standard(b);
       HiveKeys keys = {{krt_test::kSettingsKeyPath, GoodSettings(b)},
                        {krt_test::kSerialCommKeyPath, {{b.Path("ttyGone"), std::string("COM3")}}}};
       WriteHive(b, keys);
     },
     1, {"error: the port COM3: cannot open ", "ttyGone: No such file or directory"}},
    {"AFramingTheDriverRefuses",
     [](const Bench& b) {
       Standard(b);
       // The framing is checked at both rates, so one bad ByteSize gives two errors.
       WriteHive(b, WithPortMap(b, Replaced(GoodSettings(b), "ByteSize", 9u)));
     },
     1, {"error: the driver refuses an attach at the start rate 115200 with ByteSize 9",
         "error: the driver refuses an attach at the final rate 921600 with ByteSize 9"}},
    {"OneAndAHalfStopBitsThatNoPortMakes",
     [](const Bench& b) {
       Standard(b);
       // StopBits is a code, not a count: 0 is one, 1 is one and a half, 2 is two.
       WriteHive(b, WithPortMap(b, Replaced(GoodSettings(b), "StopBits", 1u)));
     },
     1, {"error: the driver refuses an attach at the start rate 115200 with ByteSize 8, Parity 0, StopBits 1: the port "
         "cannot make 1.5 stop bits (StopBits 1): a serial port here makes one or two (StopBits 0 or 2)"}},
    {"NoDownloadFileIsAWarningOnly",
     [](const Bench& b) { WriteHive(b, WithPortMap(b, Without(GoodSettings(b), "DownloadFileName"))); }, 0,
     {"  DownloadFileName  \"\" (default)", "warning: no download file is named (DownloadFileName): a run downloads nothing",
      "a run can proceed"}},
    {"ANamedDownloadFileThatIsMissing",
     [](const Bench& b) { WriteHive(b, WithPortMap(b, GoodSettings(b))); }, 1,
     {"error: the download file ", "download.bin cannot be used: No such file or directory"}},
    {"ADownloadFileThatIsADirectory",
     [](const Bench& b) {
       fs::create_directory(b.dir / "download.bin");
       WriteHive(b, WithPortMap(b, GoodSettings(b)));
     },
     1, {"download.bin cannot be used: Is a directory"}},
    {"AnEmptyDownloadFile",
     [](const Bench& b) {
       b.Write("download.bin", "");
       WriteHive(b, WithPortMap(b, GoodSettings(b)));
     },
     1, {"download.bin cannot be used: the file is empty"}},
    {"ADownloadFileThatIsNoRegularFile",
     [](const Bench& b) {
       // A character device without an end: reading it whole would not finish, so it has to be
       // refused by its type.
       HiveValues values = Replaced(GoodSettings(b), "DownloadFileName", std::string("/dev/zero"));
       WriteHive(b, WithPortMap(b, values));
     },
     1, {"error: the download file /dev/zero cannot be used: not a regular file"}},
    {"AMalformedDownloadFileNamesTheRecord",
     [](const Bench& b) {
       // The second record announces 5 parameter bytes and has 2. It starts after the first
       // record's 8 bytes, hence offset 8.
       b.Write("download.bin", kWrite5 + kWrite5.substr(0, 5));
       WriteHive(b, WithPortMap(b, GoodSettings(b)));
     },
     1, {"download.bin is malformed: the record at offset 8 breaks the format"}},
    {"AFinalRateWithoutARowFailsAndSaysWhatTheControllerIsSent",
     [](const Bench& b) {
       Standard(b);
       // The decimal digits typed as hexadecimal: 0x921600 is 9573888, while 921600 is 0xe1000.
       WriteHive(b, WithPortMap(b, Replaced(GoodSettings(b), "BaudRate", 0x921600u)));
     },
     1,
     {"error: BaudRate 9573888 (dword:00921600) has no row in the rate table (115200, 230400, 460800, 921600, "
      "1500000, 2000000, 3000000, 4000000): a run sends the controller 115200 while the host moves to 9573888, and "
      "its final check fails (dword: is hexadecimal: 921600 is dword:000e1000)"}},
    {"AFramingTheHandOffRefuses",
     [](const Bench& b) {
       Standard(b);
       WriteHive(b, WithPortMap(b, Replaced(Replaced(GoodSettings(b), "Parity", 2u), "ByteSize", 7u)));
     },
     1,
     {"error: the hand-off to the kernel's Bluetooth stack (KRT61xAttach) refuses this link: the settings frame the "
      "line as ByteSize 7, Parity 2, StopBits 0"}},
    {"ANumberStoredAsTextSaysHowItIsRead",
     [](const Bench& b) {
       Standard(b);
       // As text the value is the two bytes 37 00, the digit and its terminator; read as a
       // little-endian number that is 0x37, or 55.
       WriteHive(b, WithPortMap(b, Replaced(GoodSettings(b), "PortNumber", std::string("7"))));
     },
     1,
     {"  PortNumber        55 (stored)",
      "warning: PortNumber is stored as REG_SZ \"7\", not as REG_DWORD: a run reads its 2 bytes as the number 55",
      "error: the port COM55"}},
    {"ADownloadFileNameTooLongToFitFails",
     [](const Bench& b) {
       Standard(b);
       // One character over the limit of 254. The name counts as given, so the warning for an
       // unnamed file must stay away.
       WriteHive(b, WithPortMap(b, Replaced(GoodSettings(b), "DownloadFileName", std::string(255, 'n'))));
     },
     1, {"error: DownloadFileName is longer than 254 characters: a run fails its download"},
     {"warning: no download file is named"}},
    {"ACaptureInADirectoryThatDoesNotExist",
     [](const Bench& b) {
       Standard(b);
       ::setenv("KRT61XINIT_CAPTURE", b.Path("no/such/dir/run.btsnoop").c_str(), 1);
     },
     0,
     {"warning: the capture ", "no/such/dir/run.btsnoop cannot be used: No such file or directory; a run goes on "
                               "without it",
      "a run can proceed"}},
    {"ACaptureARunWouldCreate",
     [](const Bench& b) {
       // The parent directory exists and the file does not. The dry run must report this without
       // creating it, which the test body checks at its end.
       Standard(b);
       ::setenv("KRT61XINIT_CAPTURE", b.Path("run.btsnoop").c_str(), 1);
     },
     0, {"capture: ", "run.btsnoop (a run creates it)"}, {"warning:"}},
    {"ADownloadFileWithoutALaunchRecord",
     [](const Bench& b) {
       b.Write("download.bin", kWrite5);
       WriteHive(b, WithPortMap(b, GoodSettings(b)));
     },
     0, {"warning: the download file has no HCI_VS_LaunchRAM record", "a run can proceed"}},
};

// Gives each test a directory, a pty and a hive path of its own. The TEST_F tests share this
// fixture without a parameter and must not call GetParam.
class DryRunTest : public testing::TestWithParam<DryRunCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt-dry-run.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    bench_.dir = pattern;
    char name[64] = {};
    // Both ends stay open through the test: the slave so that the line settings can be compared,
    // the master to see what was sent.
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    bench_.port = name;
    ::setenv(platform::kMachineHiveVariable, bench_.Path("registry.reg").c_str(), 1);
    // Process-wide state that an earlier test may have filled; left alone it could pass for this
    // run's readings.
    cfg = TransportConfig{};
    std::memset(size_probe_path, 0, sizeof(size_probe_path));
  }
  void TearDown() override {
    ::unsetenv(platform::kMachineHiveVariable);
    ::unsetenv("KRT61XINIT_CAPTURE");
    ::close(slave_);
    ::close(master_);
    fs::remove_all(bench_.dir);
  }

  std::string Run(int* status) {
    std::ostringstream out;
    *status = cli::RunDryCheck(out);
    return out.str();
  }

  Bench bench_;
  int master_ = -1;
  int slave_ = -1;
};

TEST_P(DryRunTest, SaysWhatARunWouldFind) {
  const DryRunCase& c = GetParam();
  c.prepare(bench_);
  int status = -1;
  const std::string out = Run(&status);
  EXPECT_EQ(status, c.status) << out;
  for (const std::string& part : c.says) EXPECT_NE(out.find(part), std::string::npos) << part << "\nin:\n" << out;
  for (const std::string& part : c.never) EXPECT_EQ(out.find(part), std::string::npos) << part << "\nin:\n" << out;
  // Checked for each row; it bites in ACaptureARunWouldCreate, where the capture is set to this
  // path.
  EXPECT_FALSE(fs::exists(bench_.dir / "run.btsnoop")) << "the dry run made the capture";
}

// The port is claimed as an attach claims it, so a port that another run holds is named.
TEST_F(DryRunTest, APortThatAnotherRunHoldsIsInUse) {
  Standard(bench_);
  // A second open in this same process is enough: a flock belongs to the open file description, so
  // the dry run's own open conflicts with it. That is why the expected pid is getpid().
  const int holder = ::open(bench_.port.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  int status = -1;
  const std::string out = Run(&status);
  ::close(holder);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("error: the port COM3: cannot lock " + bench_.port +
                     ": the port is in use by another program, which holds its lock (flock): pid " +
                     std::to_string(getpid()) + " ("),
            std::string::npos)
      << out;
}

// Another process holds the port: the check names it and changes nothing of
// the holder's, neither its exclusive-use flag nor the output it has queued.
struct HolderCase {
  const char* name;
  // Runs in the holder's process; returns a descriptor on the port that it keeps, or -1.
  int (*hold)(const char* port);
  std::string says;  // after "the port COM3: cannot ", with <port> and <pid>
};

// The order matters: the test picks out the last row by its index 2.
const HolderCase kHolderCases[] = {
    {"ExclusiveUse",
     [](const char* port) {
       const int fd = ::open(port, O_RDWR | O_NOCTTY);
       ::ioctl(fd, TIOCEXCL);
       return fd;
     },
     "claim <port>: the port is in use by another program, which holds it for exclusive use (TIOCEXCL): pid <pid>"},
    {"OpenInAnotherProcess", [](const char* port) { return ::open(port, O_RDWR | O_NOCTTY); },
     "claim <port>: the port is open in another program: pid <pid>"},
    {"ControllingTerminalOfASession",
     [](const char* port) {
       ::setsid();
       ::close(::open(port, O_RDWR));  // it stays the session's terminal, closed
       // No descriptor is kept, so the test queues and expects no output here. The child leads the
       // new session, whose number is therefore its pid.
       return -1;
     },
     "claim <port>: it is the controlling terminal of session <pid>"},
};

TEST_F(DryRunTest, APortThatAnotherProcessHoldsIsNamedAndLeftAsItWas) {
  for (const HolderCase& c : kHolderCases) {
    SCOPED_TRACE(c.name);
    // A fresh pty for each row, so what one holder did to its terminal does not reach the next.
    int master = -1, slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);  // the test's own descriptor is not the holder's
    bench_.port = name;
    Standard(bench_);
    platform::ForgetMachineHive();  // this case's port, not the one read before
    // The child writes a byte here once it holds the port; without that wait the check could run
    // before the port is taken.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      const int fd = c.hold(name);
      [[maybe_unused]] ssize_t queued = fd >= 0 ? ::write(fd, "queued", 6) : 0;  // until the master reads it
      [[maybe_unused]] ssize_t said = ::write(ready[1], "r", 1);
      ::pause();
      // _exit skips the exit handlers and stream buffers copied from the test process. In the
      // normal course the child stays in pause until SIGKILL.
      _exit(0);
    }
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    int status = -1;
    const std::string out = Run(&status);
    std::string says = std::regex_replace(c.says, std::regex("<port>"), bench_.port);
    says = std::regex_replace(says, std::regex("<pid>"), std::to_string(holder));
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("error: the port COM3: cannot " + says + " ("), std::string::npos) << out;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    char got[16] = {};
    // Recognises the session row by its function; it kept no descriptor and queued nothing.
    if (c.hold != kHolderCases[2].hold) {
      // Exactly the six bytes of "queued": fewer would mean a flush, more that the check wrote to
      // the port.
      EXPECT_EQ(::read(master, got, sizeof(got)), 6) << "the holder's queued output was discarded";
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], master}) ::close(fd);
  }
}

TEST_F(DryRunTest, AStandInForSomeonesTerminalIsRefusedUnopened) {
  Standard(bench_);
  // /dev/tty means a different terminal to each session that opens it, so it cannot stand for one
  // fixed port.
  HiveKeys keys = {{krt_test::kSettingsKeyPath, GoodSettings(bench_)},
                   {krt_test::kSerialCommKeyPath, {{std::string("/dev/tty"), std::string("COM3")}}}};
  WriteHive(bench_, keys);
  int status = -1;
  const std::string out = Run(&status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("error: the port COM3: cannot claim /dev/tty: it is /dev/tty, the controlling terminal of whoever opens it"),
            std::string::npos)
      << out;
}

// As root, only a path that root alone can change: a link or a directory that
// another user could point elsewhere is refused before anything is opened.
TEST_F(DryRunTest, AsRootAPortPathThatAnotherUserCouldRedirectIsRefused) {
  // Giving a directory to another user also needs root, so the set-up below could not be made
  // otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "only root's runs refuse such paths";
  Standard(bench_);
  const fs::path theirs = bench_.dir / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  // The link leads to the bench's working pty: the target is good, and the refusal can come from
  // the path alone.
  fs::create_symlink(bench_.port, theirs / "ttyKRT");
  HiveKeys keys = {{krt_test::kSettingsKeyPath, GoodSettings(bench_)},
                   {krt_test::kSerialCommKeyPath, {{(theirs / "ttyKRT").string(), std::string("COM3")}}}};
  WriteHive(bench_, keys);
  int status = -1;
  const std::string out = Run(&status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("error: the port COM3: cannot open " + (theirs / "ttyKRT").string() +
                     ": as root, a port is opened only by a path that root alone can change, and " + theirs.string() +
                     " is a directory in which user nobody (uid 65534), who owns it, can replace ttyKRT"),
            std::string::npos)
      << out;
}

// Nothing is sent and the line is left as it was.
TEST_F(DryRunTest, LeavesTheLineAsItFoundIt) {
  Standard(bench_);
  // Read through the test's own slave descriptor, which stays open, so both readings are of the
  // same terminal.
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  int status = -1;
  const std::string out = Run(&status);
  ASSERT_EQ(status, 0) << out;
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  // c_cflag holds byte size, parity, stop bits and RTS/CTS flow control; the speed is compared on
  // its own below.
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  char byte = 0;
  // The master does not block, so an empty line gives -1 at once; 1 would mean a byte had come
  // from the port's side.
  EXPECT_EQ(::read(master_, &byte, 1), -1) << "the dry run sent a byte";
}

void PrintTo(const DryRunCase& c, std::ostream* out) { *out << c.name; }

// Row names end up in test names: keep them unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, DryRunTest, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
