// The hand-off of a brought-up controller to the kernel's Bluetooth stack:
// the port, the final rate and the flow control that the settings give a
// bring-up, turned into the command of the kernel's HCI UART attach (H4).
#ifndef KRT_HANDOFF_ATTACH_H
#define KRT_HANDOFF_ATTACH_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/transport_config.h"
#include "driver/port_map.h"

namespace handoff {

// Where and how a bring-up leaves the link.
struct HandOffLink {
  std::string com_name;
  std::string device;
  uint32_t rate = 0;
  bool flow_control = false;
};

// Builds the hand-off's link from the settings of the bring-up that left it,
// or nothing with *error saying why the kernel cannot take it.
std::optional<HandOffLink> MakeHandOffLink(const TransportConfig& config, const driver::PortResolver& resolve, std::string* error);

// btattach's arguments for the link, its name first.
std::vector<std::string> AttachCommand(const HandOffLink& link);

// The command as one line for people: words with spaces or quotes are quoted.
std::string CommandText(const std::vector<std::string>& command);

}  // namespace handoff

#endif
