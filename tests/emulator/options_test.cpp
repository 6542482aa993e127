/*
 * Checks how command-line arguments become emulator settings: the defaults, every accepted option
 * and fault, and the arguments that are refused. Accepted cases go through Parse, which fails the
 * test with the parser's own message. Refused ones call the parser directly, because they must
 * return false and also give a reason.
 */
#include "emulator/options.h"

#include <gtest/gtest.h>

namespace emulator {
namespace {

// Starts from fresh options on each call, so nothing carries over from one parse to the next.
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
  // Zero is the default that goes with a start rate of 115200; a start rate of 106338 gets 115200
  // instead, as the next test shows.
  EXPECT_EQ(o.controller.post_launch_rate, 0u);
  EXPECT_FALSE(o.controller.pace);
  EXPECT_FALSE(o.controller.tx_blocks);
  EXPECT_TRUE(o.link_path.empty());
}

TEST(EmulatorOptions, EveryOptionAndFault) {
  // The --fault option may be repeated, and the faults add up rather than replace each other.
  const EmulatorOptions o =
      Parse({"--start-rate", "106338", "--framing", "7E2", "--pace", "--rx-buffer", "64", "--tx-blocks", "--link",
             "/tmp/l", "--report", "/tmp/r.json", "--fault", "silent", "--fault", "wrong-status=fc2e", "--fault", "chatty",
             "--fault", "stream", "--fault", "noise", "--fault", "slow=25", "--fault", "refuse-download", "--fault",
             "hangup-after=100", "--fault", "deaf-after=300", "--fault", "late=5000"});
  const ControllerSettings& c = o.controller;
  EXPECT_EQ(c.start_rate, 106338u);
  EXPECT_EQ(c.post_launch_rate, 115200u);  // the default for that start rate
  EXPECT_EQ(FramingText(c.framing), "7E2");
  EXPECT_TRUE(c.pace);
  EXPECT_EQ(c.rx_buffer, 64u);
  EXPECT_TRUE(c.tx_blocks);
  EXPECT_EQ(o.link_path, "/tmp/l");
  EXPECT_EQ(o.report_path, "/tmp/r.json");
  EXPECT_TRUE(c.faults.silent && c.faults.chatty && c.faults.stream && c.faults.noise && c.faults.refuse_download);
  // The opcode is read as hexadecimal with or without a 0x prefix; the next test uses the prefixed
  // form.
  EXPECT_EQ(c.faults.wrong_status_opcode, 0xFC2E);
  EXPECT_EQ(c.faults.late_ms, 5000u);
  EXPECT_EQ(c.faults.slow_ms, 25u);
  EXPECT_EQ(c.faults.hangup_after_bytes, 100u);
  EXPECT_EQ(c.faults.deaf_after_bytes, 300u);
}

TEST(EmulatorOptions, PostLaunchRateOverridesTheDefault) {
  // An explicit 0 has to be told apart from an absent option, or the default of 115200 for this
  // start rate would replace it.
  EXPECT_EQ(Parse({"--start-rate", "106338", "--post-launch-rate", "0"}).controller.post_launch_rate, 0u);
  EXPECT_EQ(Parse({"--post-launch-rate", "921600"}).controller.post_launch_rate, 921600u);
  EXPECT_EQ(*Parse({"--fault", "wrong-status=0x0C03"}).controller.faults.wrong_status_opcode, 0x0C03);
}

TEST(EmulatorOptions, IdentityOfTheStandardHci) {
  const ControllerIdentity defaults;
  EXPECT_EQ(Parse({}).controller.identity.bd_addr, defaults.bd_addr);
  // Mixes decimal and 0x-prefixed numbers, and upper and lower case in the address, as all of
  // these are accepted.
  const ControllerIdentity id = Parse({"--bd-addr", "00:1b:DC:0a:0B:fe", "--hci-version", "0x0c", "--hci-revision",
                                       "4660", "--lmp-version", "11", "--lmp-subversion", "0xABCD", "--manufacturer",
                                       "65535"})
                                    .controller.identity;
  EXPECT_EQ(id.bd_addr, (BdAddr{0xFE, 0x0B, 0x0A, 0xDC, 0x1B, 0x00}));  // least significant byte first
  EXPECT_EQ(id.hci_version, 0x0C);
  EXPECT_EQ(id.hci_revision, 4660);
  EXPECT_EQ(id.lmp_version, 11);
  EXPECT_EQ(id.lmp_subversion, 0xABCD);
  // 65535 is the largest value that fits; the refused list below has 0x10000, one more.
  EXPECT_EQ(id.manufacturer, 0xFFFF);
}

TEST(EmulatorOptions, BadArgumentsAreRefusedWithAReason) {
  // Covers missing, empty, zero and negative values, trailing characters, a value given to a flag,
  // and numbers just too large for their field. The opcode 12345 is refused because it is
  // hexadecimal and needs more than 16 bits. The address 0:011:22:33:44:55 has the right total
  // length and digit count, so only a check of each group catches it.
  const std::vector<std::vector<std::string>> bad = {
      {"--start-rate"},           {"--start-rate", "0"},          {"--start-rate", "12x"},
      {"--framing", "9N1"},       {"--framing", "8X1"},           {"--framing", "8N3"},
      {"--fault", "loud"},        {"--fault", "silent=1"},        {"--fault", "slow="}, {"--fault", "late=0"},
      {"--fault", "wrong-status=12345"}, {"--rx-buffer", "-1"},   {"--colour", "red"},
      {"stray"},
      {"--bd-addr", "00:11:22:33:44"},   {"--bd-addr", "00:11:22:33:44:55:66"}, {"--bd-addr", "00-11-22-33-44-55"},
      {"--bd-addr", "00:11:22:33:44:5g"}, {"--bd-addr", "0:011:22:33:44:55"},  {"--hci-version", "256"},
      {"--manufacturer", "0x10000"},     {"--lmp-subversion", "-1"},           {"--hci-revision", "0x"}};
  for (const auto& args : bad) {
    // A new object for each case, so that an earlier refusal cannot affect a later one.
    EmulatorOptions o;
    std::string error;
    EXPECT_FALSE(ParseEmulatorOptions(args, &o, &error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace emulator
