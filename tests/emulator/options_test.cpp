#include "emulator/options.h"

#include <gtest/gtest.h>

namespace emulator {
namespace {

EmulatorOptions Parse(std::vector<std::string> args) {
  EmulatorOptions options;
  std::string error;
  EXPECT_TRUE(ParseEmulatorOptions(args, &options, &error)) << error;
  return options;
}

TEST(EmulatorOptions, DefaultsAreAPlainControllerAt115200) {
  const EmulatorOptions o = Parse({});
  EXPECT_EQ(o.controller.start_rate, 115200u);
  EXPECT_EQ(FramingText(o.controller.framing), "8N1");
  EXPECT_EQ(o.controller.post_launch_rate, 0u);
  EXPECT_FALSE(o.controller.pace);
  EXPECT_TRUE(o.link_path.empty());
}

TEST(EmulatorOptions, EveryOptionAndFault) {
  const EmulatorOptions o =
      Parse({"--start-rate", "106338", "--framing", "7E2", "--pace", "--rx-buffer", "64", "--link", "/tmp/l",
             "--report", "/tmp/r.json", "--fault", "silent", "--fault", "wrong-status=fc2e", "--fault", "chatty",
             "--fault", "stream", "--fault", "noise", "--fault", "slow=25", "--fault", "refuse-download", "--fault",
             "hangup-after=100"});
  const ControllerSettings& c = o.controller;
  EXPECT_EQ(c.start_rate, 106338u);
  EXPECT_EQ(c.post_launch_rate, 115200u);  // the default for that start rate
  EXPECT_EQ(FramingText(c.framing), "7E2");
  EXPECT_TRUE(c.pace);
  EXPECT_EQ(c.rx_buffer, 64u);
  EXPECT_EQ(o.link_path, "/tmp/l");
  EXPECT_EQ(o.report_path, "/tmp/r.json");
  EXPECT_TRUE(c.faults.silent && c.faults.chatty && c.faults.stream && c.faults.noise && c.faults.refuse_download);
  EXPECT_EQ(c.faults.wrong_status_opcode, 0xFC2E);
  EXPECT_EQ(c.faults.slow_ms, 25u);
  EXPECT_EQ(c.faults.hangup_after_bytes, 100u);
}

TEST(EmulatorOptions, PostLaunchRateOverridesTheDefault) {
  EXPECT_EQ(Parse({"--start-rate", "106338", "--post-launch-rate", "0"}).controller.post_launch_rate, 0u);
  EXPECT_EQ(Parse({"--post-launch-rate", "921600"}).controller.post_launch_rate, 921600u);
  EXPECT_EQ(*Parse({"--fault", "wrong-status=0x0C03"}).controller.faults.wrong_status_opcode, 0x0C03);
}

TEST(EmulatorOptions, BadArgumentsAreRefusedWithAReason) {
  const std::vector<std::vector<std::string>> bad = {
      {"--start-rate"},           {"--start-rate", "0"},          {"--start-rate", "12x"},
      {"--framing", "9N1"},       {"--framing", "8X1"},           {"--framing", "8N3"},
      {"--fault", "loud"},        {"--fault", "silent=1"},        {"--fault", "slow="},
      {"--fault", "wrong-status=12345"}, {"--rx-buffer", "-1"},   {"--colour", "red"},
      {"stray"}};
  for (const auto& args : bad) {
    EmulatorOptions o;
    std::string error;
    EXPECT_FALSE(ParseEmulatorOptions(args, &o, &error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace emulator
