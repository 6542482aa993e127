// KRT61xInit as a process against KRT61xEmu on a pty: the settings and the
// port map come from a hive file, the download file from KRT61xMakeDownload.
#ifndef KRT_TESTS_E2E_E2E_SUPPORT_H
#define KRT_TESTS_E2E_E2E_SUPPORT_H

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace krt_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kRunLimit = 90s;    // a plain run that takes longer hangs
inline constexpr auto kStartLimit = 10s;  // for the controller to show its pty
inline constexpr uint32_t kPortNumber = 3;
inline constexpr uint32_t kFinalRate = 921600;
inline constexpr uint32_t kPlainRate = 115200;
inline constexpr uint32_t kOddStartRate = 106338;

inline constexpr char kConfiguredOk[] = "7731 board has been configured OK";
// The message boxes, as the program writes them to standard error.
inline constexpr char kBoxPrefix[] = "KRT61xInit: ";
inline constexpr char kConfigurationFailed[] = "KRT61xInit: 7731 board configuration has failed";
inline constexpr char kVerificationFailed[] = "KRT61xInit: 7731 board verification has failed";

std::string ReadFile(const fs::path& path);

struct Child {
  pid_t pid = -1;
};

// Starts `argv` with its standard output and error going to files.
Child Spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            const std::vector<std::string>& extra_env = {});

// The exit status, or -1 when it had to be killed for running too long.
int WaitFor(Child& child, Clock::duration limit);

// The controller's flat JSON report.
struct Report {
  std::string json;
  // The raw text of a top-level field.
  std::string Get(const std::string& key) const;
  long Number(const std::string& key) const {
    std::string digits = "0";  // appended in place: GCC 12 at -O3 warns on "0" + text (-Wrestrict)
    return std::stol(digits += Get(key));
  }
  int Count(const std::string& needle) const;
};

// What the download file holds, as the controller should see it.
struct Image {
  long write_records = 0;
  std::string checksum;  // CRC-32 of the write records' parameters, as the report writes it
};

Image ImageOf(const std::string& bytes);

// Makes a download file with KRT61xMakeDownload: `image_bytes` of write
// records, or its default size when 0.
void MakeDownloadFile(const fs::path& path, size_t image_bytes = 0);

struct RunResult {
  int status = -1;
  Clock::duration took{};
  std::string stderr_text;
  bool Says(const std::string& line) const { return stderr_text.find(line + "\n") != std::string::npos; }
  bool Traces(const std::string& message) const { return Says("KRT61xInit.exe ==" + message); }
  // The message boxes shown, in order, as lines of standard error.
  std::vector<std::string> Boxes() const;
};

// How KRT61xInit is run.
struct RunOptions {
  std::vector<std::string> prefix;  // a program and its options that run it, e.g. a checker
  std::vector<std::string> env;     // NAME=VALUE, besides the registry's
  Clock::duration limit = kRunLimit;
};

// One virtual controller and the settings of the runs against it, in a
// directory of their own.
class Station {
 public:
  Station(fs::path dir, fs::path download);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Starts the controller; returns the path of its pty's host side.
  std::string StartController(const std::vector<std::string>& options);
  // Stops the controller and reads the report it writes on its way out.
  Report StopController();
  // Cycles the controller's power: it loses its image and its rate (SIGUSR2).
  void PowerCycleController();

  // Settings for COM`port_number` at `start_rate`, that COM port mapped to `device_path`.
  void WriteHive(uint32_t start_rate, const std::string& device_path, uint32_t port_number = kPortNumber,
                 bool flow_control = false);

  // Starts KRT61xInit; its output goes to files named after `name`.
  Child StartInit(const std::string& name = "init", const RunOptions& options = {});
  RunResult FinishInit(Child& init, Clock::time_point started, const std::string& name = "init",
                       Clock::duration limit = kRunLimit);
  RunResult RunInit(const RunOptions& options = {});

  // What the program's standard error holds so far.
  std::string InitStderr(const std::string& name = "init") const;

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path download_;
  Child emulator_;
};

// A temporary directory with a download file made by KRT61xMakeDownload,
// and one station in it.
class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void ExpectLoadedAtFinalRate(const Report& report) const;

  fs::path dir_;
  fs::path download_;
  Image image_;
  std::unique_ptr<Station> station_;
};

}  // namespace krt_e2e

#endif
