// KRT61xAttach as a process: it reads the hive that KRT61xInit reads and
// becomes btattach (here a stand-in on PATH that records its arguments).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/hive_file.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs the attach program as a child process in a throwaway directory that holds its hive, its
// captured output and a fake btattach. WriteHive chooses the settings, Run starts the program with
// a PATH chosen by the test, and the checks then read the exit status, the output files and the
// arguments that the fake wrote down. The directory is new for each test and only the fake creates
// the args file, so its absence shows that nothing was handed off. Tests that need settings call
// WriteHive before Run.
constexpr auto kLimit = 10s;
constexpr int kStandInStatus = 7;  // what the stand-in exits with, passed through by the exec

class AttachProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-attach-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "bin");
    const fs::path stand_in = dir_ / "bin" / "btattach";
    // The shell's printf repeats its format for each argument, so the args file gets one per line
    // and an argument with a space would stay whole. The temporary stream closes at the end of the
    // statement, so the script is complete before anything runs it.
    std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\nexit "
                            << kStandInStatus << "\n";
    fs::permissions(stand_in, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The two rates differ so that the expected 921600 shows which one reaches btattach. The second
  // key is what turns PortNumber 3, as COM3, into /dev/ttyUSB0.
  void WriteHive(uint32_t flow_control) {
    const krt_test::HiveKeys keys = {
        {krt_test::kSettingsKeyPath,
         {{"Type", 0u}, {"PortNumber", 3u}, {"BaudRate", 921600u}, {"StartBaudRate", 115200u},
          {"UseFlowControl", flow_control}, {"DownloadFileName", "/nowhere/download.bin"}}},
        {krt_test::kSerialCommKeyPath, {{"/dev/ttyUSB0", "COM3"}}},
    };
    std::ofstream(dir_ / "registry.reg") << krt_test::HiveText(keys);
  }

  int Run(const std::vector<std::string>& args, const std::string& path_dirs) {
    std::vector<std::string> argv = {KRT_ATTACH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    krt_e2e::Child child =
        krt_e2e::Spawn(argv, dir_ / "out", dir_ / "err",
                       {"PATH=" + path_dirs, "KRT61XINIT_REGISTRY=" + (dir_ / "registry.reg").string()});
    return krt_e2e::WaitFor(child, kLimit);
  }
  std::string Out() const { return krt_e2e::ReadFile(dir_ / "out"); }
  std::string Err() const { return krt_e2e::ReadFile(dir_ / "err"); }
  std::string Args() const { return krt_e2e::ReadFile(dir_ / "args"); }
  std::string StandIns() const { return (dir_ / "bin").string(); }

  fs::path dir_;
};

TEST_F(AttachProgram, BecomesBtattachOnThePortAtTheFinalRate) {
  WriteHive(0);
  EXPECT_EQ(Run({}, StandIns()), kStandInStatus) << Err();
  EXPECT_EQ(Args(), "-B\n/dev/ttyUSB0\n-P\nh4\n-S\n921600\n-N\n");
  EXPECT_EQ(Err(), "KRT61xAttach: COM3 is /dev/ttyUSB0: btattach -B /dev/ttyUSB0 -P h4 -S 921600 -N\n");
}

TEST_F(AttachProgram, KeepsFlowControlOnWhenTheSettingsAskForIt) {
  WriteHive(1);
  EXPECT_EQ(Run({}, StandIns()), kStandInStatus) << Err();
  EXPECT_EQ(Args(), "-B\n/dev/ttyUSB0\n-P\nh4\n-S\n921600\n");
}

TEST_F(AttachProgram, PrintShowsTheCommandAndRunsNothing) {
  WriteHive(0);
  EXPECT_EQ(Run({"--print"}, StandIns()), 0) << Err();
  EXPECT_EQ(Out(), "btattach -B /dev/ttyUSB0 -P h4 -S 921600 -N\n");
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(AttachProgram, WithoutSettingsItSaysWhereItLooked) {
  EXPECT_EQ(Run({}, StandIns()), 1);
  EXPECT_THAT(Err(), HasSubstr("KRT61xAttach: no usable settings in " + (dir_ / "registry.reg").string()));
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(AttachProgram, WithoutBtattachItSaysSo) {
  WriteHive(0);
  // This directory is never created, so the PATH search ends in "No such file or directory".
  // Settings are present, which leaves the exec as the only step that can fail.
  EXPECT_EQ(Run({}, (dir_ / "empty").string()), 1);
  EXPECT_THAT(Err(), HasSubstr("KRT61xAttach: cannot run btattach: No such file or directory"));
}

TEST_F(AttachProgram, RefusesArguments) {
  WriteHive(0);
  EXPECT_EQ(Run({"--attach-now"}, StandIns()), 2);
  EXPECT_THAT(Err(), HasSubstr("Usage: KRT61xAttach"));
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

}  // namespace
