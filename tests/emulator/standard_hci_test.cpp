// The standard HCI that the virtual controller serves once its download has
// been launched: what a host's HCI core reads and writes during its init and
// power-on, each answer's length and fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/controller.h"
#include "emulator/standard_hci.h"
#include "transport/hci.h"

namespace emulator {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

// Every packet in these tests is sent with this one line setting, at 115200, so no test here
// touches a rate change.
const HostLine kHost{{115200, {}}, false};

// Lays out an H4 command packet: the packet indicator, the opcode low byte first, a one-byte
// parameter length and the parameters. Command(0x0C63, {0x00}) gives 01 63 0C 01 00. The length
// field holds a single byte, so at most 255 parameter bytes can be described.
Bytes Command(uint16_t opcode, Bytes params = {}) {
  Bytes wire(1 + HCI_COMMAND_HEADER_SIZE + params.size());
  wire[0] = H4_COMMAND;
  wire[1] = static_cast<uint8_t>(opcode);
  wire[2] = static_cast<uint8_t>(opcode >> 8);
  wire[3] = static_cast<uint8_t>(params.size());
  std::copy(params.begin(), params.end(), wire.begin() + 1 + HCI_COMMAND_HEADER_SIZE);
  return wire;
}

// An answer taken apart: which event, its status, and for Command Complete
// the return parameters behind the status.
struct Answer {
  uint8_t event = 0;
  // Starts at a value that no test expects, so an Answer that was never filled in fails a status
  // check and cannot pass for success, which is 0.
  uint8_t status = 0xFF;
  uint16_t opcode = 0;
  Bytes returned;
};

// Reads both events that can answer a command, whose fields stand in a different order. Command
// Complete has the packet count, the opcode, the status and then the return parameters. Anything
// else is read as Command Status, where the status comes first: 04 0F 04 01 01 01 04 parses to
// status 0x01 and opcode 0x0401. Both forms need at least seven bytes on the wire, which is the
// size checked first.
Answer Parse(const Bytes& wire) {
  Answer a;
  EXPECT_GE(wire.size(), 1u + HCI_EVENT_HEADER_SIZE + 4);
  EXPECT_EQ(wire[0], H4_EVENT);
  a.event = wire[1];
  // The length byte counts only what follows the indicator and the two-byte event header, so a
  // seven-byte answer must carry 4 here.
  EXPECT_EQ(wire[2], wire.size() - 1 - HCI_EVENT_HEADER_SIZE) << "parameter length";
  if (a.event == HCI_EV_COMMAND_COMPLETE) {
    EXPECT_EQ(wire[3], 1) << "Num_HCI_Command_Packets";
    a.opcode = static_cast<uint16_t>(wire[4] | wire[5] << 8);
    a.status = wire[6];
    // Return parameters begin behind the status at index 6. A seven-byte Command Complete
    // therefore leaves this empty, which is what the tests of refused commands look for.
    a.returned.assign(wire.begin() + 7, wire.end());
  } else {
    EXPECT_EQ(wire[2], 4);
    a.status = wire[3];
    EXPECT_EQ(wire[4], 1) << "Num_HCI_Command_Packets";
    a.opcode = static_cast<uint16_t>(wire[5] | wire[6] << 8);
  }
  return a;
}

// These three packets carry no H4 indicator; Launched puts it in front. Each is a little-endian
// opcode, a length and parameters. The write has length 6, made of the address 0x00080000, low
// byte first, and the two data bytes AA BB. The launch names the same address.
const Bytes kMinidriver = {0x2E, 0xFC, 0x00};
const Bytes kWrite = {0x4C, 0xFC, 0x06, 0x00, 0x00, 0x08, 0x00, 0xAA, 0xBB};
const Bytes kLaunch = {0x4E, 0xFC, 0x04, 0x00, 0x00, 0x08, 0x00};

// A controller whose download has been launched, driven at one instant.
struct Launched {
  // Plays the shortest download that ends in a launch: enter download mode, write one record,
  // launch it. The order matters, because the standard commands are served only once the launch
  // has been taken. The settings are moved into the model before any packet is sent, so a test can
  // choose the identity the controller reports.
  explicit Launched(ControllerSettings s = {}) : model(std::move(s), 0) {
    for (const Bytes& packet : {kMinidriver, kWrite, kLaunch}) {
      Bytes wire = packet;
      wire.insert(wire.begin(), H4_COMMAND);
      model.HostSends(wire, kHost, 0);
    }
    // Drops the answers to the three download packets. Left in place, they would come out with the
    // first answer that Send collects and break its count of one.
    model.TakeDepartedBy(0);
    EXPECT_TRUE(model.ReportAt(0).loaded);
  }
  // Sends one command and takes its answer at the same instant 0, so no test has to advance a
  // clock. State written by one call stays in the model for the next, which the round trip tests
  // rely on.
  Answer Send(uint16_t opcode, Bytes params = {}) {
    model.HostSends(Command(opcode, std::move(params)), kHost, 0);
    const std::vector<Emission> out = model.TakeDepartedBy(0);
    EXPECT_EQ(out.size(), 1u) << "one answer to " << std::hex << opcode;
    // Without an answer the caller gets a default Answer, so its own expectations fail and nothing
    // is read from an empty vector.
    return out.empty() ? Answer{} : Parse(out[0].wire);
  }
  VirtualController model;
};

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Gives the fixed-size form in which a name travels: the text followed by zero bytes up to the
// given size. A text longer than the size would be cut by the resize.
Bytes Padded(const std::string& text, size_t size) {
  Bytes bytes(text.begin(), text.end());
  bytes.resize(size, 0);
  return bytes;
}

const Bytes kNoKey = {0, 0, 0, 0, 0, 0, 0x01};  // BD_ADDR 00:..:00, all keys

// One standard command: its parameters, its return parameters with the
// default settings, and its place in the Supported Commands mask as the Bluetooth
// core lists it (octet, bit mask; 0 where it is not listed).
struct StandardCase {
  const char* name;
  uint16_t opcode;
  Bytes params;
  Bytes returned;
  uint8_t octet;
  uint8_t mask;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in a failure message
// in place of a dump of the struct's bytes.
void PrintTo(const StandardCase& c, std::ostream* os) { *os << c.name; }

// Multi-byte values stand low byte first and the status is left out. ReadBufferSize, for example,
// is an ACL length of 0x03FD (1021), a SCO length of 0x40 (64), 8 ACL packets and 1 SCO packet.
// The page timeout 00 20 is 0x2000 slots of 0.625 ms, or 5.12 s. ReadCurrentIacLap is a count of 1
// and the LAP 0x9E8B33. A command added to the controller needs a row here, or the comparison of
// the whole mask fails.
const std::vector<StandardCase> kStandardCases = {
    {"Reset", HCI_OP_RESET, {}, {}, 5, 0x80},
    {"ReadLocalVersion", kOpReadLocalVersion, {}, {0x08, 0x01, 0x00, 0x08, 0xFF, 0xFF, 0x01, 0x00}, 14, 0x08},
    {"ReadLocalSupportedFeatures", kOpReadLocalSupportedFeatures, {},
     {0xBF, 0x06, 0x00, 0x06, 0x00, 0x00, 0x09, 0x80}, 14, 0x20},
    {"ReadLocalExtendedFeaturesPage0", kOpReadLocalExtendedFeatures, {0x00},
     {0x00, 0x01, 0xBF, 0x06, 0x00, 0x06, 0x00, 0x00, 0x09, 0x80}, 14, 0x40},
    {"ReadLocalExtendedFeaturesPage1", kOpReadLocalExtendedFeatures, {0x01}, {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
     14, 0x40},
    {"ReadBufferSize", kOpReadBufferSize, {}, {0xFD, 0x03, 0x40, 0x08, 0x00, 0x01, 0x00}, 14, 0x80},
    {"ReadBdAddr", kOpReadBdAddr, {}, {0x31, 0x36, 0x54, 0x52, 0x4B, 0x02}, 15, 0x02},
    {"ReadDefaultLinkPolicy", kOpReadDefaultLinkPolicy, {}, {0x00, 0x00}, 5, 0x08},
    {"WriteDefaultLinkPolicy", kOpWriteDefaultLinkPolicy, {0x05, 0x00}, {}, 5, 0x10},
    {"SetEventMask", kOpSetEventMask, {0xFF, 0xFF, 0xFB, 0xFF, 0x07, 0xF8, 0xBF, 0x3D}, {}, 5, 0x40},
    {"SetEventFilterClearAll", kOpSetEventFilter, {0x00}, {}, 6, 0x01},
    {"ReadStoredLinkKey", kOpReadStoredLinkKey, kNoKey, {0x00, 0x00, 0x00, 0x00}, 6, 0x20},
    {"DeleteStoredLinkKey", kOpDeleteStoredLinkKey, kNoKey, {0x00, 0x00}, 6, 0x80},
    {"WriteLocalName", kOpWriteLocalName, Padded("bench", kLocalNameSize), {}, 7, 0x01},
    {"ReadLocalName", kOpReadLocalName, {}, Padded("KRT61x virtual controller", kLocalNameSize), 7, 0x02},
    {"ReadConnectionAcceptTimeout", kOpReadConnectionAcceptTimeout, {}, {0xA0, 0x1F}, 7, 0x04},
    {"WriteConnectionAcceptTimeout", kOpWriteConnectionAcceptTimeout, {0x00, 0x7D}, {}, 7, 0x08},
    {"ReadPageTimeout", kOpReadPageTimeout, {}, {0x00, 0x20}, 7, 0x10},
    {"WritePageTimeout", kOpWritePageTimeout, {0x00, 0x20}, {}, 7, 0x20},
    {"ReadScanEnable", kOpReadScanEnable, {}, {0x00}, 7, 0x40},
    {"WriteScanEnable", kOpWriteScanEnable, {0x02}, {}, 7, 0x80},
    {"ReadPageScanActivity", kOpReadPageScanActivity, {}, {0x00, 0x08, 0x12, 0x00}, 8, 0x01},
    {"WritePageScanActivity", kOpWritePageScanActivity, {0x00, 0x01, 0x12, 0x00}, {}, 8, 0x02},
    {"ReadInquiryScanActivity", kOpReadInquiryScanActivity, {}, {0x00, 0x10, 0x12, 0x00}, 8, 0x04},
    {"WriteInquiryScanActivity", kOpWriteInquiryScanActivity, {0x00, 0x10, 0x12, 0x00}, {}, 8, 0x08},
    {"ReadAuthenticationEnable", kOpReadAuthenticationEnable, {}, {0x00}, 8, 0x10},
    {"WriteAuthenticationEnable", kOpWriteAuthenticationEnable, {0x01}, {}, 8, 0x20},
    {"ReadClassOfDevice", kOpReadClassOfDevice, {}, {0x00, 0x00, 0x00}, 9, 0x01},
    {"WriteClassOfDevice", kOpWriteClassOfDevice, {0x0C, 0x01, 0x1A}, {}, 9, 0x02},
    {"ReadVoiceSetting", kOpReadVoiceSetting, {}, {0x60, 0x00}, 9, 0x04},
    {"WriteVoiceSetting", kOpWriteVoiceSetting, {0x60, 0x00}, {}, 9, 0x08},
    {"ReadNumberOfSupportedIac", kOpReadNumberOfSupportedIac, {}, {0x01}, 11, 0x04},
    {"ReadCurrentIacLap", kOpReadCurrentIacLap, {}, {0x01, 0x33, 0x8B, 0x9E}, 11, 0x08},
    {"ReadInquiryMode", kOpReadInquiryMode, {}, {0x00}, 12, 0x40},
    {"WriteInquiryMode", kOpWriteInquiryMode, {0x01}, {}, 12, 0x80},
    {"ReadPageScanType", kOpReadPageScanType, {}, {0x00}, 13, 0x01},
    {"WritePageScanType", kOpWritePageScanType, {0x01}, {}, 13, 0x02},
    {"ReadExtendedInquiryResponse", kOpReadExtendedInquiryResponse, {}, Zeros(kExtendedInquiryResponseSize), 17,
     0x01},
    {"WriteExtendedInquiryResponse", kOpWriteExtendedInquiryResponse, Zeros(kExtendedInquiryResponseSize), {}, 17,
     0x02},
    {"ReadSimplePairingMode", kOpReadSimplePairingMode, {}, {0x00}, 17, 0x20},
    {"WriteSimplePairingMode", kOpWriteSimplePairingMode, {0x01}, {}, 17, 0x40},
    // Not in the mask, by the Bluetooth core's own table.
    {"ReadLocalSupportedCommands", kOpReadLocalSupportedCommands, {}, {}, 0, 0},
};

// Each row runs through the three tests below, and each test builds a controller of its own, so no
// row sees what another row wrote.
class StandardCommand : public ::testing::TestWithParam<StandardCase> {};

TEST_P(StandardCommand, AnswersCommandCompleteWithItsReturnParameters) {
  const StandardCase& c = GetParam();
  Launched controller;
  const Answer a = controller.Send(c.opcode, c.params);
  EXPECT_EQ(a.event, HCI_EV_COMMAND_COMPLETE);
  EXPECT_EQ(a.opcode, c.opcode);
  EXPECT_EQ(a.status, HCI_STATUS_SUCCESS);
  // The mask is too long to repeat in the table, so its row leaves the return parameters empty.
  // The mask's content is compared in SupportedCommandsListNothingElse.
  if (c.opcode != kOpReadLocalSupportedCommands) {
    EXPECT_THAT(a.returned, ElementsAreArray(c.returned));
  }
}

// The command is listed as supported, at its own place in the mask.
TEST_P(StandardCommand, IsListedWhereTheMaskSaysIt) {
  const StandardCase& c = GetParam();
  Launched controller;
  const Bytes mask = controller.Send(kOpReadLocalSupportedCommands).returned;
  // Stops the test on a wrong size, since the next check indexes the mask with octets up to 17.
  ASSERT_EQ(mask.size(), kSupportedCommandsSize);
  // A row with mask 0 has no bit to look up, so for it only the size of the mask is checked.
  // Reset, by contrast, must show 0x80 in octet 5.
  if (c.mask != 0) {
    EXPECT_TRUE(mask[c.octet] & c.mask);
  }
}

// A host that asks before the download gets what it always got.
TEST_P(StandardCommand, BeforeTheLaunchOnlyResetIsKnown) {
  const StandardCase& c = GetParam();
  // This model is built directly and not through Launched, so no download has taken place when the
  // command arrives.
  VirtualController model({}, 0);
  model.HostSends(Command(c.opcode, c.params), kHost, 0);
  const std::vector<Emission> out = model.TakeDepartedBy(0);
  ASSERT_EQ(out.size(), 1u);
  const Answer a = Parse(out[0].wire);
  EXPECT_EQ(a.event, HCI_EV_COMMAND_COMPLETE);
  // Reset has to work this early because the download itself begins with a handshake over it. The
  // other rows are refused, still in a Command Complete and without return parameters.
  EXPECT_EQ(a.status, c.opcode == HCI_OP_RESET ? HCI_STATUS_SUCCESS : HCI_STATUS_UNKNOWN_COMMAND);
  EXPECT_TRUE(a.returned.empty());
}

// The row's name becomes part of the test's name, so it must be unique in the table and may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, StandardCommand, ::testing::ValuesIn(kStandardCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every bit the controller claims belongs to a command it serves.
TEST(StandardHci, SupportedCommandsListNothingElse) {
  Launched controller;
  Bytes expected(kSupportedCommandsSize, 0);
  // Merges the rows into one mask. Octet 14 collects 0x08, 0x20, 0x40 and 0x80 and becomes 0xE8.
  // Both feature pages set the same bit, which the OR absorbs, and a row with mask 0 adds nothing.
  for (const StandardCase& c : kStandardCases) expected[c.octet] |= c.mask;
  EXPECT_THAT(controller.Send(kOpReadLocalSupportedCommands).returned, ElementsAreArray(expected));
}

struct UnknownCase {
  const char* name;
  uint16_t opcode;
  // The event in which a host waits for the answer to this command. A command that starts a longer
  // procedure, such as Inquiry, is answered with Command Status, and the refusal has to arrive in
  // that same event.
  uint8_t event;
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownCommand : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownCommand, IsAnsweredWithUnknownCommandAsTheHostAwaitsIt) {
  Launched controller;
  // One byte is the wrong size for Inquiry, which takes five. The status must still be Unknown
  // Command and not Invalid Parameters, so the opcode is judged before the size.
  const Answer a = controller.Send(GetParam().opcode, {0x00});
  EXPECT_EQ(a.event, GetParam().event);
  EXPECT_EQ(a.opcode, GetParam().opcode);
  EXPECT_EQ(a.status, HCI_STATUS_UNKNOWN_COMMAND);
  EXPECT_TRUE(a.returned.empty());
}

// The upper six bits of an opcode are its group and the lower ten the command: 0x200D is command
// 0x0D of the LE group 0x08, and 0xFC99 lies in the vendor group 0x3F. The rows cover both kinds
// of answer in more than one group.
INSTANTIATE_TEST_SUITE_P(
    Table, UnknownCommand,
    ::testing::Values(UnknownCase{"Inquiry", 0x0401, HCI_EV_COMMAND_STATUS},
                      UnknownCase{"CreateConnection", 0x0405, HCI_EV_COMMAND_STATUS},
                      UnknownCase{"SniffMode", 0x0803, HCI_EV_COMMAND_STATUS},
                      UnknownCase{"LeCreateConnection", 0x200D, HCI_EV_COMMAND_STATUS},
                      UnknownCase{"InquiryCancel", 0x0402, HCI_EV_COMMAND_COMPLETE},
                      UnknownCase{"SetEventMaskPage2", 0x0C63, HCI_EV_COMMAND_COMPLETE},
                      UnknownCase{"LeSetRandomAddress", 0x2005, HCI_EV_COMMAND_COMPLETE},
                      UnknownCase{"Vendor", 0xFC99, HCI_EV_COMMAND_COMPLETE}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StandardHci, BeforeTheLaunchEvenAStatusCommandGetsCommandComplete) {
  VirtualController model({}, 0);
  // A well-formed Inquiry with LAP 0x9E8B33, length 8 and no limit on responses, so the kind of
  // event cannot be put down to bad parameters. After the launch the same opcode gets Command
  // Status.
  model.HostSends(Command(0x0401, {0x33, 0x8B, 0x9E, 0x08, 0x00}), kHost, 0);
  const std::vector<Emission> out = model.TakeDepartedBy(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Parse(out[0].wire).event, HCI_EV_COMMAND_COMPLETE);
}

TEST(StandardHci, ParametersOfTheWrongSizeAreRefused) {
  Launched controller;
  // The sizes miss in both directions: 7 bytes where the event mask takes 8, none where one is
  // needed, one too many for the name, one where none is allowed, and 6 where the stored key
  // commands take 7.
  for (const auto& [opcode, params] : std::vector<std::pair<uint16_t, Bytes>>{
           {kOpSetEventMask, Zeros(7)},
           {kOpWriteScanEnable, {}},
           {kOpWriteLocalName, Zeros(kLocalNameSize + 1)},
           {kOpReadLocalVersion, {0x00}},
           {kOpReadLocalExtendedFeatures, {}},
           {kOpReadStoredLinkKey, Zeros(6)},
       }) {
    const Answer a = controller.Send(opcode, params);
    EXPECT_EQ(a.event, HCI_EV_COMMAND_COMPLETE) << std::hex << opcode;
    EXPECT_EQ(a.status, HCI_STATUS_INVALID_PARAMETERS) << std::hex << opcode;
    EXPECT_TRUE(a.returned.empty()) << std::hex << opcode;
  }
  // A refused write leaves the state alone.
  EXPECT_THAT(controller.Send(kOpReadScanEnable).returned, ElementsAre(0x00));
}

TEST(StandardHci, AFeaturePageBeyondTheLastIsRefused) {
  Launched controller;
  // Pages 0 and 1 exist, and both report 1 as the highest page, so page 2 is the first one out of
  // range.
  const Answer a = controller.Send(kOpReadLocalExtendedFeatures, {0x02});
  EXPECT_EQ(a.status, HCI_STATUS_INVALID_PARAMETERS);
  EXPECT_TRUE(a.returned.empty());
}

struct RoundTrip {
  const char* name;
  uint16_t write;
  uint16_t read;
  // Serves both as the parameters of the write and as the expected return parameters of the read,
  // so a row fits only a pair of commands that share one layout.
  Bytes value;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class WrittenState : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WrittenState, IsReadBackUntilAReset) {
  const RoundTrip& c = GetParam();
  Launched controller;
  const Bytes before = controller.Send(c.read).returned;
  // A value equal to the default would be read back even if the write did nothing, so such a row
  // stops here.
  ASSERT_NE(before, c.value);
  EXPECT_EQ(controller.Send(c.write, c.value).status, HCI_STATUS_SUCCESS);
  EXPECT_THAT(controller.Send(c.read).returned, ElementsAreArray(c.value));
  // Reset must bring back the value read before the write. That value comes from the controller
  // and not from the table, so a changed default needs no edit here.
  EXPECT_EQ(controller.Send(HCI_OP_RESET).status, HCI_STATUS_SUCCESS);
  EXPECT_THAT(controller.Send(c.read).returned, ElementsAreArray(before));
  EXPECT_TRUE(controller.model.ReportAt(0).loaded);  // a reset keeps the image
}

Bytes Eir() {
  Bytes eir = Zeros(kExtendedInquiryResponseSize);
  eir[0] = 0x01;  // FEC required
  eir[1] = 0x06;  // length, then a complete local name
  eir[2] = 0x09;
  // Copies the five letters without the terminator. With the type byte they make up the length 6
  // given above, and the zeros that follow end the data.
  for (size_t i = 0; i < 5; ++i) eir[3 + i] = static_cast<uint8_t>("bench"[i]);
  return eir;
}

// The values differ from the defaults on purpose. The page timeout is 0x4000 here, while the table
// of standard commands writes 0x2000, which is also its default.
INSTANTIATE_TEST_SUITE_P(
    Table, WrittenState,
    ::testing::Values(
        RoundTrip{"LocalName", kOpWriteLocalName, kOpReadLocalName, Padded("bench", kLocalNameSize)},
        RoundTrip{"ClassOfDevice", kOpWriteClassOfDevice, kOpReadClassOfDevice, {0x0C, 0x01, 0x1A}},
        RoundTrip{"ScanEnable", kOpWriteScanEnable, kOpReadScanEnable, {0x03}},
        RoundTrip{"PageScanActivity", kOpWritePageScanActivity, kOpReadPageScanActivity, {0x00, 0x01, 0x12, 0x00}},
        RoundTrip{"InquiryScanActivity", kOpWriteInquiryScanActivity, kOpReadInquiryScanActivity,
                  {0x00, 0x08, 0x24, 0x00}},
        RoundTrip{"PageScanType", kOpWritePageScanType, kOpReadPageScanType, {0x01}},
        RoundTrip{"ConnectionAcceptTimeout", kOpWriteConnectionAcceptTimeout, kOpReadConnectionAcceptTimeout,
                  {0x00, 0x7D}},
        RoundTrip{"PageTimeout", kOpWritePageTimeout, kOpReadPageTimeout, {0x00, 0x40}},
        RoundTrip{"AuthenticationEnable", kOpWriteAuthenticationEnable, kOpReadAuthenticationEnable, {0x01}},
        RoundTrip{"VoiceSetting", kOpWriteVoiceSetting, kOpReadVoiceSetting, {0x63, 0x00}},
        RoundTrip{"InquiryMode", kOpWriteInquiryMode, kOpReadInquiryMode, {0x02}},
        RoundTrip{"DefaultLinkPolicy", kOpWriteDefaultLinkPolicy, kOpReadDefaultLinkPolicy, {0x05, 0x00}},
        RoundTrip{"SimplePairingMode", kOpWriteSimplePairingMode, kOpReadSimplePairingMode, {0x01}},
        RoundTrip{"ExtendedInquiryResponse", kOpWriteExtendedInquiryResponse, kOpReadExtendedInquiryResponse,
                  Eir()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StandardHci, SimplePairingShowsInTheHostFeatures) {
  Launched controller;
  // Page 1 holds the features the host has switched on. The answer is the page number, the highest
  // page and then eight feature octets, so the third byte expected below is bit 0 of that page,
  // zero until this write.
  controller.Send(kOpWriteSimplePairingMode, {0x01});
  EXPECT_THAT(controller.Send(kOpReadLocalExtendedFeatures, {0x01}).returned,
              ElementsAre(0x01, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0));
}

TEST(StandardHci, TheConfiguredIdentityIsWhatTheHostReads) {
  ControllerSettings s;
  s.identity.bd_addr = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  s.identity.hci_version = 0x0C;
  s.identity.hci_revision = 0x1234;
  s.identity.lmp_version = 0x0B;
  s.identity.manufacturer = 0x0102;
  s.identity.lmp_subversion = 0xABCD;
  // Each field has a value of its own, so a swapped pair would show. The address goes out in the
  // order it is stored, while 16-bit fields go low byte first: the revision 0x1234 is read as 34
  // 12.
  Launched controller(s);
  EXPECT_THAT(controller.Send(kOpReadBdAddr).returned, ElementsAre(0x66, 0x55, 0x44, 0x33, 0x22, 0x11));
  EXPECT_THAT(controller.Send(kOpReadLocalVersion).returned,
              ElementsAre(0x0C, 0x34, 0x12, 0x0B, 0x02, 0x01, 0xCD, 0xAB));
}

}  // namespace
}  // namespace emulator
