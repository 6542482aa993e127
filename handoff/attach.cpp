#include "handoff/attach.h"

#include "driver/line_settings.h"
#include "transport/client.h"

namespace handoff {
namespace {

constexpr char kAttachProgram[] = "btattach";
// The kernel's H4 line discipline on the UART: no vendor protocol.
constexpr char kProtocol[] = "h4";
// The UART transport runs at 8 data bits, no parity, one stop bit; btattach
// sets nothing else.
constexpr uint8_t kH4ByteSize = 8;
constexpr uint8_t kH4Parity = 0;    // none
constexpr uint8_t kH4StopBits = 0;  // one

}  // namespace

std::optional<HandOffLink> MakeHandOffLink(const TransportConfig& config, const driver::PortResolver& resolve, std::string* error) {
  if (config.byte_size != kH4ByteSize || config.parity != kH4Parity || config.stop_bits != kH4StopBits) {
    *error = "the settings frame the line as " + driver::FramingCodesText(TargetDescriptorFor(config)) +
             "; the kernel's H4 driver runs it at 8 data bits, no parity, one stop bit";
    return std::nullopt;
  }
  HandOffLink link;
  link.com_name = TargetDescriptorFor(config).port_name;
  const std::optional<std::string> device = resolve(link.com_name);
  if (!device) {
    *error = driver::NoDeviceFileText(link.com_name);
    return std::nullopt;
  }
  link.device = *device;
  link.rate = config.final_baud_rate;
  link.flow_control = LowByte(config.use_flow_control) != 0;
  return link;
}

std::vector<std::string> AttachCommand(const HandOffLink& link) {
  std::vector<std::string> command = {kAttachProgram, "-B", link.device, "-P", kProtocol, "-S", std::to_string(link.rate)};
  // btattach runs RTS/CTS unless told not to.
  if (!link.flow_control) command.push_back("-N");
  return command;
}

std::string CommandText(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& word : command) {
    if (!text.empty()) text += ' ';
    if (!word.empty() && word.find_first_of(" \t\"'\\$`") == std::string::npos) {
      text += word;
      continue;
    }
    text += '\'';
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

}  // namespace handoff
