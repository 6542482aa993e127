// The program itself: an option ends it before the driver is opened, so the
// controller on the port hears nothing and no trace line is written.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/hive_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTracePrefix[] = "KRT61xInit.exe ==";

struct OptionCase {
  const char* name;
  const char* argument;
  int status;
  const char* says;  // a part of standard output, or of standard error for a usage error
};

const OptionCase kOptions[] = {
    {"Help", "--help", 0, "Usage: KRT61xInit"},
    {"Version", "--version", 0, "KRT61xInit "},
    {"Unknown", "--reflash", 2, "unknown argument '--reflash'"},
    {"Check", "--check", 0, "a run can proceed"},
};

class ProgramOptionTest : public testing::TestWithParam<OptionCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt-options.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char name[64] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    ::close(slave_);  // held open here, the port would be this test's, and the check would refuse it
    slave_ = -1;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Settings that a bring-up would act on at once: COM3 is this pty, no download file.
    std::ofstream(dir_ / "registry.reg", std::ios::binary)
        << krt_test::HiveText({{krt_test::kSettingsKeyPath, {{"PortNumber", 3u}, {"BaudRate", 921600u}}},
                               {krt_test::kSerialCommKeyPath, {{std::string(name), std::string("COM3")}}}});
  }
  void TearDown() override {
    ::close(master_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  int master_ = -1;
  int slave_ = -1;
};

TEST_P(ProgramOptionTest, EndsBeforeTheDriverIsOpened) {
  const OptionCase& c = GetParam();
  krt_e2e::Child child = krt_e2e::Spawn({KRT_INIT_PROGRAM, c.argument}, dir_ / "out", dir_ / "err",
                                        {"KRT61XINIT_REGISTRY=" + (dir_ / "registry.reg").string()});
  ASSERT_EQ(krt_e2e::WaitFor(child, 30s), c.status);
  const std::string out = krt_e2e::ReadFile(dir_ / "out");
  const std::string err = krt_e2e::ReadFile(dir_ / "err");
  EXPECT_NE((out + err).find(c.says), std::string::npos) << out << err;
  EXPECT_EQ(err.find(kTracePrefix), std::string::npos) << err;
  char byte = 0;
  EXPECT_EQ(::read(master_, &byte, 1), -1) << "the controller heard a byte";
}

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Options, ProgramOptionTest, testing::ValuesIn(kOptions),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
