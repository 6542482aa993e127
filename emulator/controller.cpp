/*
 * Plays a Bluetooth controller on an H4 serial line, in time that the caller passes in as
 * microseconds. HostSends gives each byte an arrival time and feeds it to ReceiveByte, which cuts
 * out whole commands. Execute then looks them up in one constant table, runs the handler on the
 * controller's state and queues the answer in outbox_, stamped with the time it leaves.
 * TakeDepartedBy hands over what has left by a given time. The calls that take the present time
 * must not go backwards, since settled rate changes and freed buffer space are forgotten. Injected
 * faults alter this path at fixed points: hearing, answering, noise, unrelated events and hang-up.
 */
#include "emulator/controller.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>
#include <type_traits>

#include "emulator/pseudo_random.h"
#include "transport/hci.h"

namespace emulator {
namespace {

constexpr uint32_t kOddStartRate = 106338;
constexpr uint32_t kPostLaunchRateOfOddStart = 115200;
constexpr uint64_t kMicrosPerMilli = 1000;
// An unrelated event every so often while the stream fault is on.
constexpr uint64_t kStreamPeriodUs = 5000;
constexpr size_t kNoiseBurst = 4;
constexpr uint32_t kNoiseSeed = 0x2545F491u;
// The count sent in every answer: the host may have one command outstanding.
constexpr uint8_t kNumCommandPackets = 1;
// The parameters with a fixed place: packet count, opcode and status. CommandComplete adds the
// size of the return parameters to it.
constexpr uint8_t kCommandCompleteParams = static_cast<int>(HCI_COMMAND_COMPLETE_SIZE) - static_cast<int>(HCI_EVENT_HEADER_SIZE);
// Command Status: status, Num_HCI_Command_Packets, opcode.
constexpr uint8_t kCommandStatusParams = 4;
constexpr size_t kOpcodeOffset = 0;
constexpr size_t kLengthOffset = 2;
constexpr size_t kLaunchAddressSize = 4;
// The rate command's parameters: two zero bytes, then the rate.
constexpr size_t kRateParamsSize = 6;
constexpr size_t kRateOffset = 2;

// Takes four bytes without looking at the span's length, so callers check the size first.
uint32_t LittleEndian32(std::span<const uint8_t> bytes) { return HciLittleEndian32(bytes.data()); }

// What a handler reports back to Execute. Handlers do not touch the line rate themselves, they
// only ask for one here. Writing {status} alone leaves the rate as it is and returns no
// parameters.
struct Outcome {
  uint8_t status = HCI_STATUS_SUCCESS;
  uint32_t rate_after_answer = 0;  // 0: the rate stays
  std::vector<uint8_t> returned = {};  // the return parameters after the status, on success
};

using State = VirtualController::State;
using Handler = Outcome (*)(State&, const ControllerSettings&, std::span<const uint8_t> params);

Outcome Returning(std::span<const uint8_t> bytes) { return {HCI_STATUS_SUCCESS, 0, {bytes.begin(), bytes.end()}}; }

// Appends the low byte first, as HCI sends its numbers: 0x1234 goes out as 34 12.
void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// The controller's standard state goes back to its defaults; the image stays.
Outcome Reset(State& state, const ControllerSettings&, std::span<const uint8_t>) {
  // Leaving download mode means that WriteRam and LaunchRam are refused until DownloadMinidriver
  // is sent again. Since loaded is kept, a launched controller still serves the standard commands
  // after a reset.
  state.download_mode = false;
  state.hci = HciState{};
  return {};
}

// Opens download mode for a fresh image.
Outcome DownloadMinidriver(State& state, const ControllerSettings& settings, std::span<const uint8_t>) {
  if (settings.faults.refuse_download) return {HCI_STATUS_COMMAND_DISALLOWED};
  state.download_mode = true;
  // The counters restart for the new image, but loaded is not cleared: a controller launched
  // before goes on serving standard commands during a second download.
  state.write_records = 0;
  state.write_bytes = 0;
  state.image_checksum = 0;
  return {};
}

Outcome WriteRam(State& state, const ControllerSettings&, std::span<const uint8_t> params) {
  if (!state.download_mode) return {HCI_STATUS_COMMAND_DISALLOWED};
  ++state.write_records;
  // The image itself is not stored. The whole parameter block counts towards the size and the
  // checksum, whatever part of it is data.
  state.write_bytes += params.size();
  // Passing in the last result continues the checksum, so it does not depend on how the image is
  // split: records holding "ab" and "cd" give the same value as one holding "abcd".
  state.image_checksum = Crc32(params, state.image_checksum);
  return {};
}

// Starts the collected image; there must be one.
Outcome LaunchRam(State& state, const ControllerSettings& settings, std::span<const uint8_t> params) {
  // This check comes before the size check, so a launch without an image is answered as disallowed
  // even when its parameters are too short.
  if (!state.download_mode || state.write_records == 0) return {HCI_STATUS_COMMAND_DISALLOWED};
  if (params.size() < kLaunchAddressSize) return {HCI_STATUS_INVALID_PARAMETERS};
  state.launch_address = LittleEndian32(params);
  state.loaded = true;
  // With the mode closed, a second launch is refused until a new image has been downloaded.
  state.download_mode = false;
  // A post_launch_rate of 0 means that the controller stays at its present rate after the launch.
  return {HCI_STATUS_SUCCESS, settings.post_launch_rate};
}

Outcome UpdateUartBaudRate(State&, const ControllerSettings&, std::span<const uint8_t> params) {
  if (params.size() != kRateParamsSize) return {HCI_STATUS_INVALID_PARAMETERS};
  // The first two bytes are skipped without a check. The parameters 00 00 00 C2 01 00 give
  // 0x0001C200, which is 115200.
  const uint32_t rate = LittleEndian32(params.subspan(kRateOffset));
  // A zero rate has to be refused here: in an Outcome 0 means no change, so the host would be told
  // of success while the rate stayed.
  if (rate == 0) return {HCI_STATUS_INVALID_PARAMETERS};
  return {HCI_STATUS_SUCCESS, rate};
}

// --- standard HCI, served once the download is launched ---------------------

template <auto Field>
constexpr size_t kFieldSize = std::tuple_size_v<std::remove_reference_t<decltype(HciState{}.*Field)>>;

// Field is a pointer to a member array of HciState, so each field gets a function of its own that
// fits the plain Handler pointer in the table.
template <auto Field>
Outcome ReadState(State& state, const ControllerSettings&, std::span<const uint8_t>) {
  return Returning(state.hci.*Field);
}

// The command table has checked that the parameters are the field's size.
template <auto Field>
Outcome WriteState(State& state, const ControllerSettings&, std::span<const uint8_t> params) {
  std::copy(params.begin(), params.end(), (state.hci.*Field).begin());
  return {};
}

// A command the controller takes without keeping anything of it.
Outcome Accept(State&, const ControllerSettings&, std::span<const uint8_t>) { return {}; }

// The order of the pushes is the order on the wire, eight bytes after the status: 1 + 2 + 1 + 2 +
// 2.
Outcome ReadLocalVersion(State&, const ControllerSettings& settings, std::span<const uint8_t>) {
  const ControllerIdentity& id = settings.identity;
  Outcome outcome;
  outcome.returned.push_back(id.hci_version);
  Put16(outcome.returned, id.hci_revision);
  outcome.returned.push_back(id.lmp_version);
  Put16(outcome.returned, id.manufacturer);
  Put16(outcome.returned, id.lmp_subversion);
  return outcome;
}

Outcome ReadBdAddr(State&, const ControllerSettings& settings, std::span<const uint8_t>) {
  return Returning(settings.identity.bd_addr);
}

Outcome ReadLocalSupportedFeatures(State&, const ControllerSettings&, std::span<const uint8_t>) {
  return Returning(kLmpFeatures);
}

// Page 0 is the controller's features, page 1 what the host has switched on.
Outcome ReadLocalExtendedFeatures(State& state, const ControllerSettings&, std::span<const uint8_t> params) {
  // Reading the first byte needs no check here, because the command's table row demands exactly
  // one byte of parameters and Perform enforces it.
  const uint8_t page = params[0];
  if (page > kMaxFeaturePage) return {HCI_STATUS_INVALID_PARAMETERS};
  // Page 1 is worked out anew on every read, so it follows simple_pairing_mode through writes and
  // resets without a copy to keep in step.
  std::array<uint8_t, kFeaturesSize> host = {};
  if (state.hci.simple_pairing_mode[0] != 0) host[0] |= kHostSimplePairingFeature;
  Outcome outcome{HCI_STATUS_SUCCESS, 0, {page, kMaxFeaturePage}};
  const std::array<uint8_t, kFeaturesSize>& features = page == 0 ? kLmpFeatures : host;
  outcome.returned.insert(outcome.returned.end(), features.begin(), features.end());
  return outcome;
}

// Seven bytes follow the status. The synchronous packet length is a single byte between 16-bit
// values, so the order and widths must stay as they are.
Outcome ReadBufferSize(State&, const ControllerSettings&, std::span<const uint8_t>) {
  Outcome outcome;
  Put16(outcome.returned, kAclPacketLength);
  outcome.returned.push_back(kSynchronousPacketLength);
  Put16(outcome.returned, kAclPacketCount);
  Put16(outcome.returned, kSynchronousPacketCount);
  return outcome;
}

Outcome ReadNumberOfSupportedIac(State&, const ControllerSettings&, std::span<const uint8_t>) {
  return Returning(std::array<uint8_t, 1>{kSupportedIacCount});
}

Outcome ReadCurrentIacLap(State&, const ControllerSettings&, std::span<const uint8_t>) {
  return Returning(kCurrentIacLaps);
}

// The controller keeps no link keys: none to read, none deleted.
Outcome ReadStoredLinkKey(State&, const ControllerSettings&, std::span<const uint8_t>) {
  return {HCI_STATUS_SUCCESS, 0, {0, 0, 0, 0}};  // Max_Num_Keys, Num_Keys_Read
}

Outcome DeleteStoredLinkKey(State&, const ControllerSettings&, std::span<const uint8_t>) {
  return {HCI_STATUS_SUCCESS, 0, {0, 0}};  // Num_Keys_Deleted
}

// Declared ahead of the table because the two need each other: the table holds this handler's
// address, and the handler returns a mask computed from the table.
Outcome ReadLocalSupportedCommands(State&, const ControllerSettings&, std::span<const uint8_t>);

// When a command is served.
enum class Served : uint8_t { kAlways, kOnceLaunched };

// Where a command stands in the Supported Commands bit mask.
struct SupportedBit {
  uint8_t octet = 0;
  uint8_t mask = 0;  // 0: not listed there
};

constexpr int kAnyParamsSize = -1;  // the handler judges the parameters

// The defaults describe a command served after the launch, without parameters and not listed in
// the mask. A row with only an opcode and a handler, such as the one for
// kOpReadLocalSupportedCommands, gets just that.
struct CommandRow {
  uint16_t opcode;
  Handler handler;
  Served served = Served::kOnceLaunched;
  int params_size = 0;
  SupportedBit listed = {};
};

// Vendor commands are served before the launch, since the download is made of them. Their handlers
// check sizes themselves, and the empty listing adds no bit to the mask.
constexpr CommandRow Vendor(uint16_t opcode, Handler handler) {
  return {opcode, handler, Served::kAlways, kAnyParamsSize};
}
template <auto Field>
constexpr CommandRow Read(uint16_t opcode, SupportedBit listed) {
  return {opcode, ReadState<Field>, Served::kOnceLaunched, 0, listed};
}
template <auto Field>
constexpr CommandRow Write(uint16_t opcode, SupportedBit listed) {
  // Taking the size from the field itself is what keeps the copy in WriteState inside the array. A
  // row written by hand with another size would break that.
  return {opcode, WriteState<Field>, Served::kOnceLaunched, static_cast<int>(kFieldSize<Field>), listed};
}

constexpr int kStoredLinkKeyParamsSize = kBdAddrSize + 1;  // BD_ADDR, Read_All or Delete_All

// A row added here both makes the command work and sets its bit in the supported commands mask.
// FindCommand takes the first row that matches, so a second row for the same opcode would never be
// reached.
constexpr auto kCommandTable = std::to_array<CommandRow>({
    {HCI_OP_RESET, Reset, Served::kAlways, kAnyParamsSize, {5, 0x80}},
    Vendor(HCI_OP_DOWNLOAD_MINIDRIVER, DownloadMinidriver),
    Vendor(HCI_OP_VS_WRITE_RAM, WriteRam),
    Vendor(HCI_OP_VS_LAUNCH_RAM, LaunchRam),
    Vendor(HCI_OP_VS_UPDATE_UART_BAUD_RATE, UpdateUartBaudRate),

    {kOpReadLocalVersion, ReadLocalVersion, Served::kOnceLaunched, 0, {14, 0x08}},
    {kOpReadLocalSupportedCommands, ReadLocalSupportedCommands},
    {kOpReadLocalSupportedFeatures, ReadLocalSupportedFeatures, Served::kOnceLaunched, 0, {14, 0x20}},
    {kOpReadLocalExtendedFeatures, ReadLocalExtendedFeatures, Served::kOnceLaunched, 1, {14, 0x40}},
    {kOpReadBufferSize, ReadBufferSize, Served::kOnceLaunched, 0, {14, 0x80}},
    {kOpReadBdAddr, ReadBdAddr, Served::kOnceLaunched, 0, {15, 0x02}},

    Read<&HciState::default_link_policy>(kOpReadDefaultLinkPolicy, {5, 0x08}),
    Write<&HciState::default_link_policy>(kOpWriteDefaultLinkPolicy, {5, 0x10}),
    Write<&HciState::event_mask>(kOpSetEventMask, {5, 0x40}),
    // Its parameters depend on the filter type; the controller filters nothing.
    {kOpSetEventFilter, Accept, Served::kOnceLaunched, kAnyParamsSize, {6, 0x01}},
    {kOpReadStoredLinkKey, ReadStoredLinkKey, Served::kOnceLaunched, kStoredLinkKeyParamsSize, {6, 0x20}},
    {kOpDeleteStoredLinkKey, DeleteStoredLinkKey, Served::kOnceLaunched, kStoredLinkKeyParamsSize, {6, 0x80}},
    Write<&HciState::local_name>(kOpWriteLocalName, {7, 0x01}),
    Read<&HciState::local_name>(kOpReadLocalName, {7, 0x02}),
    Read<&HciState::connection_accept_timeout>(kOpReadConnectionAcceptTimeout, {7, 0x04}),
    Write<&HciState::connection_accept_timeout>(kOpWriteConnectionAcceptTimeout, {7, 0x08}),
    Read<&HciState::page_timeout>(kOpReadPageTimeout, {7, 0x10}),
    Write<&HciState::page_timeout>(kOpWritePageTimeout, {7, 0x20}),
    Read<&HciState::scan_enable>(kOpReadScanEnable, {7, 0x40}),
    Write<&HciState::scan_enable>(kOpWriteScanEnable, {7, 0x80}),
    Read<&HciState::page_scan_activity>(kOpReadPageScanActivity, {8, 0x01}),
    Write<&HciState::page_scan_activity>(kOpWritePageScanActivity, {8, 0x02}),
    Read<&HciState::inquiry_scan_activity>(kOpReadInquiryScanActivity, {8, 0x04}),
    Write<&HciState::inquiry_scan_activity>(kOpWriteInquiryScanActivity, {8, 0x08}),
    Read<&HciState::authentication_enable>(kOpReadAuthenticationEnable, {8, 0x10}),
    Write<&HciState::authentication_enable>(kOpWriteAuthenticationEnable, {8, 0x20}),
    Read<&HciState::class_of_device>(kOpReadClassOfDevice, {9, 0x01}),
    Write<&HciState::class_of_device>(kOpWriteClassOfDevice, {9, 0x02}),
    Read<&HciState::voice_setting>(kOpReadVoiceSetting, {9, 0x04}),
    Write<&HciState::voice_setting>(kOpWriteVoiceSetting, {9, 0x08}),
    {kOpReadNumberOfSupportedIac, ReadNumberOfSupportedIac, Served::kOnceLaunched, 0, {11, 0x04}},
    {kOpReadCurrentIacLap, ReadCurrentIacLap, Served::kOnceLaunched, 0, {11, 0x08}},
    Read<&HciState::inquiry_mode>(kOpReadInquiryMode, {12, 0x40}),
    Write<&HciState::inquiry_mode>(kOpWriteInquiryMode, {12, 0x80}),
    Read<&HciState::page_scan_type>(kOpReadPageScanType, {13, 0x01}),
    Write<&HciState::page_scan_type>(kOpWritePageScanType, {13, 0x02}),
    Read<&HciState::extended_inquiry_response>(kOpReadExtendedInquiryResponse, {17, 0x01}),
    Write<&HciState::extended_inquiry_response>(kOpWriteExtendedInquiryResponse, {17, 0x02}),
    Read<&HciState::simple_pairing_mode>(kOpReadSimplePairingMode, {17, 0x20}),
    Write<&HciState::simple_pairing_mode>(kOpWriteSimplePairingMode, {17, 0x40}),
});

// What the controller says it supports is what its table serves.
constexpr std::array<uint8_t, kSupportedCommandsSize> MakeSupportedCommands() {
  std::array<uint8_t, kSupportedCommandsSize> mask = {};
  // Rows that share an octet are combined. Octet 5 gathers 0x80, 0x08, 0x10 and 0x40, which makes
  // 0xD8. As this runs at compile time, an octet outside the mask stops the build.
  for (const CommandRow& row : kCommandTable) mask[row.listed.octet] |= row.listed.mask;
  return mask;
}
constexpr std::array<uint8_t, kSupportedCommandsSize> kSupportedCommands = MakeSupportedCommands();

Outcome ReadLocalSupportedCommands(State&, const ControllerSettings&, std::span<const uint8_t>) {
  return Returning(kSupportedCommands);
}

// Returns nullptr both for an unknown opcode and for a standard command sent before the launch, so
// the host sees the same answer to either. The pointer refers to the constant table and stays
// valid.
const CommandRow* FindCommand(uint16_t opcode, const State& state) {
  const auto row = std::find_if(kCommandTable.begin(), kCommandTable.end(),
                                [opcode](const CommandRow& r) { return r.opcode == opcode; });
  if (row == kCommandTable.end()) return nullptr;
  if (row->served == Served::kOnceLaunched && !state.loaded) return nullptr;
  return &*row;
}

Outcome Perform(const CommandRow& row, State& state, const ControllerSettings& settings,
                std::span<const uint8_t> params) {
  // The one place where fixed sizes are enforced. Handlers with a fixed size in their row index or
  // copy the parameters relying on it.
  if (row.params_size != kAnyParamsSize && params.size() != static_cast<size_t>(row.params_size)) {
    return {HCI_STATUS_INVALID_PARAMETERS};
  }
  return row.handler(state, settings, params);
}

// A launched controller answers an unknown command the way the host waits for
// it; before its download it answers every one with Command Complete.
bool AnswersWithCommandStatus(uint16_t opcode, const State& state) {
  return state.loaded && std::ranges::find(kOpcodesAnsweredByCommandStatus, opcode) !=
                             kOpcodesAnsweredByCommandStatus.end();
}

// The length is a single byte, so the return parameters must fit in 255 together with the fixed
// ones. The opcode goes out low byte first: 0x0C03 becomes 03 0C.
std::vector<uint8_t> CommandComplete(uint16_t opcode, uint8_t status, std::span<const uint8_t> returned) {
  std::vector<uint8_t> event = {H4_EVENT,
                                HCI_EV_COMMAND_COMPLETE,
                                static_cast<uint8_t>(kCommandCompleteParams + returned.size()),
                                kNumCommandPackets,
                                static_cast<uint8_t>(opcode & 0xFF),
                                static_cast<uint8_t>(opcode >> 8),
                                status};
  event.insert(event.end(), returned.begin(), returned.end());
  return event;
}

// Here the status comes first, ahead of the packet count and opcode, while in Command Complete it
// follows them.
std::vector<uint8_t> CommandStatus(uint16_t opcode, uint8_t status) {
  return {H4_EVENT,
          HCI_EV_COMMAND_STATUS,
          kCommandStatusParams,
          status,
          kNumCommandPackets,
          static_cast<uint8_t>(opcode & 0xFF),
          static_cast<uint8_t>(opcode >> 8)};
}

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < table.size(); ++i) {
    uint32_t c = i;
    // Eight steps of the reflected CRC-32 polynomial, lowest bit first. For entry 0x80, seven
    // shifts bring the set bit down to 1 and the eighth step leaves 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  // Inverting on entry undoes the inversion at the end of the previous call, which is what lets
  // calls be chained. A start of 0 gives the standard CRC-32: "123456789" yields cbf43926. An
  // empty span returns crc unchanged.
  crc = ~crc;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// A start at 106338 gives 115200; for any other rate the result is 0, which in an Outcome leaves
// the rate alone.
uint32_t DefaultPostLaunchRate(uint32_t start_rate) {
  return start_rate == kOddStartRate ? kPostLaunchRateOfOddStart : 0;
}

std::string ToJson(const Report& r) {
  // Eight hexadecimal digits and the terminating zero.
  char checksum[9];
  std::snprintf(checksum, sizeof(checksum), "%08x", r.image_checksum);
  std::string commands;
  for (uint16_t opcode : r.commands) {
    // Two quotes, four digits and the terminating zero take seven of these bytes.
    char text[8];
    std::snprintf(text, sizeof(text), "\"%04x\"", opcode);
    if (!commands.empty()) commands += ", ";
    commands += text;
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "{\"rate\": " + std::to_string(r.line.rate) + ", \"framing\": \"" + FramingText(r.line.framing) +
         "\", \"loaded\": " + flag(r.loaded) + ", \"download_mode\": " + flag(r.download_mode) +
         ", \"write_records\": " + std::to_string(r.write_records) +
         ", \"write_bytes\": " + std::to_string(r.write_bytes) + ", \"image_checksum\": \"" + checksum +
         "\", \"launch_address\": " + std::to_string(r.launch_address) + ", \"commands\": [" + commands +
         "], \"bytes_received\": " + std::to_string(r.bytes_received) +
         ", \"download_started_us\": " + std::to_string(r.download_started_us) +
         ", \"download_done_us\": " + std::to_string(r.download_done_us) +
         ", \"download_timed_bytes\": " + std::to_string(r.download_timed_bytes) + "}\n";
}

// Members are initialised in the order of their declaration, so settings_ must be declared before
// line_, which reads from it. The parameter itself has been moved from by then. The time marks
// start at power-on, so nothing is sent or processed earlier.
VirtualController::VirtualController(ControllerSettings settings, uint64_t power_on_us)
    : settings_(std::move(settings)),
      line_{settings_.start_rate, settings_.framing},
      host_tx_free_(power_on_us),
      busy_until_(power_on_us),
      tx_free_(power_on_us),
      next_stream_at_(power_on_us + kStreamPeriodUs),
      noise_state_(kNoiseSeed) {}

// Makes the rate changes that are due permanent. Looking at the front alone is enough: each change
// is stamped with the leaving time of an answer, and tx_free_ never goes back. Once settled, the
// earlier rate is forgotten, so LineAt is no longer right for times before the change.
void VirtualController::Settle(uint64_t now) {
  while (!rate_changes_.empty() && rate_changes_.front().at <= now) {
    line_.rate = rate_changes_.front().rate;
    rate_changes_.pop_front();
  }
}

// Looks ahead without changing anything, since bytes and answers are often timed later than the
// caller's present. With 115200 now and a change to 3000000 at 500, time 499 gives 115200 and time
// 500 gives 3000000.
LineSettings VirtualController::LineAt(uint64_t t) const {
  LineSettings line = line_;
  for (const RateChange& change : rate_changes_) {
    if (change.at <= t) line.rate = change.rate;
  }
  return line;
}

// Type bytes are included on both sides: partial_ holds its own, and Execute adds one to each
// waiting size.
size_t VirtualController::Occupancy() const {
  size_t bytes = partial_.size();
  for (const Waiting& w : waiting_) bytes += w.size;
  return bytes;
}

// Also removes the packets whose processing has begun by then, so it changes the buffer and must
// be asked with rising times. Size 0 means no limit; Execute then queues nothing in waiting_
// either.
size_t VirtualController::RxRoom(uint64_t now) {
  if (settings_.rx_buffer == 0) return SIZE_MAX;
  while (!waiting_.empty() && waiting_.front().taken_at <= now) waiting_.pop_front();
  const size_t used = Occupancy();
  return used >= settings_.rx_buffer ? 0 : settings_.rx_buffer - used;
}

size_t VirtualController::HearingLeft() const {
  const std::optional<uint64_t>& deaf_after = settings_.faults.deaf_after_bytes;
  if (!deaf_after) return SIZE_MAX;
  // bytes_received_ also counts bytes that were dropped or arrived at the wrong rate, so those use
  // up the hearing too.
  return *deaf_after > bytes_received_ ? static_cast<size_t>(*deaf_after - bytes_received_) : 0;
}

// Returns the last time at which flow control held the sender, or now if it never did. Every byte
// is handled within this call, though its arrival time may lie well after now.
uint64_t VirtualController::HostSends(std::span<const uint8_t> wire, const HostLine& host, uint64_t now) {
  Settle(now);
  // Bytes queue behind those of an earlier call that are still on the wire.
  uint64_t segment_start = std::max(now, host_tx_free_);
  uint64_t held_until = now;
  // Decided once for the whole call: rate and framing must match at the start of sending.
  // Otherwise every byte counts as received but only disturbs the packet being collected.
  const bool heard = host.line == LineAt(segment_start);
  size_t index = 0;  // bytes sent since segment_start
  uint64_t t = segment_start;
  for (uint8_t byte : wire) {
    if (hung_up_ || HearingLeft() == 0) break;
    // Measured from the start of the segment by byte count rather than summed byte by byte, so
    // that rounding to whole microseconds does not build up over a long write.
    t = segment_start + (settings_.pace ? WireTimeMicros(index + 1, host.line) : 0);
    // Any byte starts this clock, even one sent at the wrong rate; Asleep counts its delay from
    // here.
    if (!first_byte_at_) first_byte_at_ = t;
    if (heard && RxRoom(t) == 0) {
      // RTS/CTS holds the sender until processing frees room; a packet larger
      // than the whole buffer can never fit, so it overflows like without.
      if (host.flow_control && !waiting_.empty()) {
        // Sending resumes when the oldest waiting packet is taken up. RxRoom has just removed
        // those taken by t, so this time lies after t and the clock cannot run back.
        segment_start = waiting_.front().taken_at;
        held_until = segment_start;
        index = 0;
        t = segment_start + (settings_.pace ? WireTimeMicros(1, host.line) : 0);
        // Called for its side effect: it drops the packet that was waited for and so makes room
        // for this byte.
        RxRoom(t);
      } else {
        ++bytes_received_;
        // The byte is lost from the middle of its packet, and the following bytes are then read as
        // if they came next.
        ++bytes_dropped_;
        ++index;
        continue;
      }
    }
    ++bytes_received_;
    ++index;
    if (heard) {
      ReceiveByte(byte, t);
    } else {
      partial_.clear();  // the controller hears noise
    }
    // Checked after the byte has been handled, so a command completed by this byte still runs. The
    // next turn of the loop stops, and the remaining bytes are not counted.
    if (settings_.faults.hangup_after_bytes && bytes_received_ >= *settings_.faults.hangup_after_bytes) HangUp(t);
  }
  host_tx_free_ = t;
  return held_until;
}

// Before the first byte the controller sleeps without limit. With a first byte at 1000 and late_ms
// 2, it sleeps through 2999 and is awake at 3000.
bool VirtualController::Asleep(uint64_t at) const {
  if (settings_.faults.late_ms == 0) return false;
  return !first_byte_at_ || at < *first_byte_at_ + uint64_t{settings_.faults.late_ms} * kMicrosPerMilli;
}

void VirtualController::ReceiveByte(uint8_t byte, uint64_t at) {
  if (partial_.empty() && byte != H4_COMMAND) return;  // between packets: skipped
  partial_.push_back(byte);
  const size_t header_end = 1 + HCI_COMMAND_HEADER_SIZE;
  if (partial_.size() < header_end) return;
  // The length byte is the fourth, after the type and the opcode. Reset, 01 03 0C 00, is whole at
  // four bytes, and a launch with a four-byte address at eight.
  if (partial_.size() < header_end + partial_[1 + kLengthOffset]) return;
  const std::vector<uint8_t> packet(partial_.begin() + 1, partial_.end());
  // Cleared before the packet is executed, so that its bytes are not counted both here and in
  // waiting_.
  partial_.clear();
  Execute(packet, at);
}

void VirtualController::Execute(std::span<const uint8_t> packet, uint64_t at) {
  const auto opcode = static_cast<uint16_t>(packet[kOpcodeOffset] | packet[kOpcodeOffset + 1] << 8);
  // Commands run one after another: a packet that arrives during slow processing starts when the
  // one before it is finished.
  const uint64_t start = std::max(at, busy_until_);
  // The packet takes up buffer space only until its processing starts, type byte included.
  if (settings_.rx_buffer != 0) waiting_.push_back({start, packet.size() + 1});
  busy_until_ = start + settings_.faults.slow_ms * kMicrosPerMilli;
  commands_.push_back(opcode);
  // The command is already logged and has taken its processing time, but it is not performed: the
  // state stays as it was.
  if (settings_.faults.silent || Asleep(at)) return;

  const CommandRow* row = FindCommand(opcode, state_);
  const bool status_only = row == nullptr && AnswersWithCommandStatus(opcode, state_);
  Outcome outcome{HCI_STATUS_UNKNOWN_COMMAND};
  if (row != nullptr) outcome = Perform(*row, state_, settings_, packet.subspan(HCI_COMMAND_HEADER_SIZE));
  // The command has been carried out by now, so its changes to the state stay although the host is
  // told that it failed.
  if (settings_.faults.wrong_status_opcode == opcode) outcome.status = HCI_STATUS_UNSPECIFIED_ERROR;
  // A failed command returns its status alone.
  if (outcome.status != HCI_STATUS_SUCCESS) outcome.returned.clear();
  // Gets the status as the host will see it, so a record reported as failed is not timed. The
  // added byte is the packet type.
  TimeDownload(opcode, outcome.status, packet.size() + 1, at);

  const uint64_t ready = busy_until_;
  if (settings_.faults.noise) {
    std::vector<uint8_t> noise(kNoiseBurst);
    for (uint8_t& b : noise) {
      // The generator starts from a fixed seed, so the same run of commands brings the same noise.
      b = static_cast<uint8_t>(NextPseudoRandom(noise_state_));
      // Never a packet indicator, so that a receiver can find the next packet.
      if (b >= H4_COMMAND && b <= H4_ISO) b = static_cast<uint8_t>(b + 0x10);
    }
    Emit(std::move(noise), false, ready);
  }
  // Queued ahead of the answer on the same line, so the host has to read past this event to reach
  // the one it waits for.
  if (settings_.faults.chatty) EmitUnrelatedEvent(ready, true);
  std::vector<uint8_t> answer =
      status_only ? CommandStatus(opcode, outcome.status) : CommandComplete(opcode, outcome.status, outcome.returned);
  const uint64_t left = Emit(std::move(answer), true, ready);
  // The controller moves only once its answer has left at the old rate.
  if (outcome.rate_after_answer != 0) rate_changes_.push_back({left, outcome.rate_after_answer});
}

// The clock starts when the first write record of an image is whole, so the
// bytes timed are those that follow it, up to the end of the launch record.
void VirtualController::TimeDownload(uint16_t opcode, uint8_t status, size_t wire_size, uint64_t at) {
  if (status != HCI_STATUS_SUCCESS) return;
  // WriteRam has already counted this record, so a count of 1 means it was the first.
  const bool first_record = opcode == HCI_OP_VS_WRITE_RAM && state_.write_records == 1;
  if (first_record) {
    state_.download_started_us = at;
    state_.download_done_us = 0;
    state_.download_timed_bytes = 0;
    return;
  }
  if (opcode != HCI_OP_VS_WRITE_RAM && opcode != HCI_OP_VS_LAUNCH_RAM) return;
  // Three write records of 100 bytes and a launch of 8 give 100 + 100 + 8 = 208, as the first
  // record is left out.
  state_.download_timed_bytes += wire_size;
  if (opcode == HCI_OP_VS_LAUNCH_RAM) state_.download_done_us = at;
}

uint64_t VirtualController::Emit(std::vector<uint8_t> wire, bool is_event, uint64_t ready) {
  // Packets share one transmit line: each starts once it is ready and the one before it has left.
  // The line settings are taken at that start and travel with the bytes.
  const uint64_t start = std::max(ready, tx_free_);
  const LineSettings line = LineAt(start);
  const uint64_t leaves = start + (settings_.pace ? WireTimeMicros(wire.size(), line) : 0);
  tx_free_ = leaves;
  Emission emission{std::move(wire), leaves, line, is_event};
  // Keeps outbox_ sorted by leaving time, which TakeDepartedBy and NextDeparture rely on when they
  // look only at the front. Packets with equal times keep the order in which they were queued.
  const auto at = std::upper_bound(outbox_.begin(), outbox_.end(), leaves,
                                   [](uint64_t t, const Emission& e) { return t < e.leaves_at; });
  outbox_.insert(at, std::move(emission));
  return leaves;
}

// A vendor event with a running count: nothing the host asked for.
void VirtualController::EmitUnrelatedEvent(uint64_t at, bool on_tx_line) {
  std::vector<uint8_t> event = {H4_EVENT, HCI_EV_VENDOR, 1, unrelated_count_++};
  if (on_tx_line) {
    Emit(std::move(event), true, at);
    return;
  }
  // The stream rides between the answers instead of queueing behind them.
  Emission emission{std::move(event), at, LineAt(at), true};
  const auto pos = std::upper_bound(outbox_.begin(), outbox_.end(), at,
                                    [](uint64_t t, const Emission& e) { return t < e.leaves_at; });
  outbox_.insert(pos, std::move(emission));
}

void VirtualController::HangUp(uint64_t at) {
  hung_up_ = true;
  hung_up_at_ = at;
  // What had left by the time of the hang-up can still be collected; anything later is lost,
  // including an answer still partly on the wire.
  std::erase_if(outbox_, [at](const Emission& e) { return e.leaves_at > at; });
}

void VirtualController::GenerateStreamUntil(uint64_t now) {
  if (!settings_.faults.stream) return;
  const uint64_t limit = hung_up_ ? std::min(now, hung_up_at_) : now;
  // Catches up on every period missed since the last call. With power-on at 0 and now at 12000, it
  // adds events at 5000 and 10000 and leaves the next for 15000.
  for (; next_stream_at_ <= limit; next_stream_at_ += kStreamPeriodUs) EmitUnrelatedEvent(next_stream_at_, false);
}

// Changes nothing: a stream event that is due next counts although it has not been generated yet.
// An empty result means that nothing is on its way.
std::optional<uint64_t> VirtualController::NextDeparture() const {
  std::optional<uint64_t> next;
  if (!outbox_.empty()) next = outbox_.front().leaves_at;
  if (settings_.faults.stream && !hung_up_ && (!next || next_stream_at_ < *next)) next = next_stream_at_;
  return next;
}

std::vector<Emission> VirtualController::TakeDepartedBy(uint64_t now) {
  Settle(now);
  // Must come before the loop, so that stream events take their place by time among the answers.
  GenerateStreamUntil(now);
  std::vector<Emission> departed;
  while (!outbox_.empty() && outbox_.front().leaves_at <= now) {
    departed.push_back(std::move(outbox_.front()));
    outbox_.pop_front();
  }
  return departed;
}

Report VirtualController::ReportAt(uint64_t now) const {
  Report r;
  // Being const, this cannot settle the rate changes, so it asks LineAt, which counts those that
  // are due. The other values cover every byte already passed to HostSends, even one that arrives
  // after now.
  r.line = LineAt(now);
  r.loaded = state_.loaded;
  r.download_mode = state_.download_mode;
  r.write_records = state_.write_records;
  r.write_bytes = state_.write_bytes;
  r.image_checksum = state_.image_checksum;
  r.launch_address = state_.launch_address;
  r.commands = commands_;
  r.bytes_received = bytes_received_;
  r.bytes_dropped = bytes_dropped_;
  r.hung_up = hung_up_;
  r.download_started_us = state_.download_started_us;
  r.download_done_us = state_.download_done_us;
  r.download_timed_bytes = state_.download_timed_bytes;
  return r;
}

}  // namespace emulator
