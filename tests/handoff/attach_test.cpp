// The hand-off's command from the settings that a bring-up ran with.
#include "handoff/attach.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace handoff {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks how a bring-up's settings become a btattach argument list, and how such a list becomes
// text for a shell. Settings builds a framing that the hand-off accepts, with parity and stop bits
// left at zero, and Resolve plays the lookup from COM name to device file. MakeHandOffLink takes
// both and gives either a link, which AttachCommand turns into arguments, or nothing and a reason
// in the error string. One table covers each outcome.
TransportConfig Settings(uint8_t port, uint32_t final_rate, uint32_t flow) {
  TransportConfig config{};
  config.port_number = port;
  config.final_baud_rate = final_rate;
  config.start_baud_rate = 115200;
  config.byte_size = 8;
  config.use_flow_control = flow;
  return config;
}

// The std::less<> comparator lets Resolve search with a string_view without building a string
// first.
const std::map<std::string, std::string, std::less<>> kPorts = {{"COM2", "/dev/ttyS1"},
                                                                {"COM7", "/tmp/krt demo/tty"}};

// Any name outside kPorts gives nullopt, which is how port 9 reaches the "no device file" refusal.
std::optional<std::string> Resolve(std::string_view com_name) {
  const auto it = kPorts.find(com_name);
  if (it == kPorts.end()) return std::nullopt;
  return it->second;
}

struct CommandCase {
  const char* name;
  TransportConfig settings;
  std::vector<std::string> command;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class HandOffCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(HandOffCommand, IsBtattachOnTheDeviceAtTheFinalRate) {
  std::string error;
  const std::optional<HandOffLink> link = MakeHandOffLink(GetParam().settings, Resolve, &error);
  ASSERT_TRUE(link) << error;
  EXPECT_EQ(AttachCommand(*link), GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandOffCommand,
    ::testing::Values(
        CommandCase{"FlowControlOn", Settings(2, 921600, 1),
                    {"btattach", "-B", "/dev/ttyS1", "-P", "h4", "-S", "921600"}},
        CommandCase{"FlowControlOff", Settings(2, 3000000, 0),
                    {"btattach", "-B", "/dev/ttyS1", "-P", "h4", "-S", "3000000", "-N"}},
        // Only the low byte of UseFlowControl counts, as for the bring-up.
        CommandCase{"FlowControlHighByteOnly", Settings(2, 115200, 0x100),
                    {"btattach", "-B", "/dev/ttyS1", "-P", "h4", "-S", "115200", "-N"}},
        CommandCase{"DeviceWithASpace", Settings(7, 921600, 0x01),
                    {"btattach", "-B", "/tmp/krt demo/tty", "-P", "h4", "-S", "921600"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct RefusedCase {
  const char* name;
  TransportConfig settings;
  const char* says;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class HandOffRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HandOffRefused, SaysWhy) {
  std::string error;
  EXPECT_FALSE(MakeHandOffLink(GetParam().settings, Resolve, &error));
  EXPECT_THAT(error, HasSubstr(GetParam().says));
}

// Starts from a port that resolves and a valid rate, so the framing is the only thing left to
// refuse.
TransportConfig Framed(uint8_t byte_size, uint8_t parity, uint8_t stop_bits) {
  TransportConfig config = Settings(2, 921600, 0);
  config.byte_size = byte_size;
  config.parity = parity;
  config.stop_bits = stop_bits;
  return config;
}

// A StopBits value of 0 means one stop bit and 2 means two, as in the Windows DCB, so the zeros in
// these rows are the accepted framing rather than missing values.
INSTANTIATE_TEST_SUITE_P(
    Table, HandOffRefused,
    ::testing::Values(RefusedCase{"PortWithoutDevice", Settings(9, 921600, 0), "the port COM9 has no device file"},
                      RefusedCase{"SevenDataBits", Framed(7, 0, 0), "ByteSize 7, Parity 0, StopBits 0"},
                      RefusedCase{"EvenParity", Framed(8, 2, 0), "ByteSize 8, Parity 2, StopBits 0"},
                      RefusedCase{"TwoStopBits", Framed(8, 0, 2), "8 data bits, no parity, one stop bit"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HandOffCommandText, QuotesWhatAShellWouldSplit) {
  EXPECT_EQ(CommandText({"btattach", "-B", "/dev/ttyS1", "-S", "921600"}), "btattach -B /dev/ttyS1 -S 921600");
  // A single quote cannot be escaped inside single quotes, so the text closes the quotes, adds \'
  // and opens them again: it's becomes 'it'\''s'.
  EXPECT_EQ(CommandText({"btattach", "-B", "/tmp/krt demo/it's"}), "btattach -B '/tmp/krt demo/it'\\''s'");
  // Without quotes the empty argument would vanish and the shell would expand $x.
  EXPECT_EQ(CommandText({"a", "", "$x"}), "a '' '$x'");
}

}  // namespace
}  // namespace handoff
