/*
 * Turns an HCI status byte into readable words by searching a constant table, with a fixed phrase
 * for codes the table lacks.
 */
#include <stddef.h>

#include "transport/hci.h"

namespace {

struct StatusName {
  uint8_t status;
  const char* words;
};

// The codes a controller gives a command it does not take, by the core's names.
const StatusName kStatusNames[] = {
    {HCI_STATUS_SUCCESS, "Success"},
    {HCI_STATUS_UNKNOWN_COMMAND, "Unknown HCI Command"},
    {0x03, "Hardware Failure"},
    {0x07, "Memory Capacity Exceeded"},
    {HCI_STATUS_COMMAND_DISALLOWED, "Command Disallowed"},
    {0x0D, "Connection Rejected due to Limited Resources"},
    {0x11, "Unsupported Feature or Parameter Value"},
    {HCI_STATUS_INVALID_PARAMETERS, "Invalid HCI Command Parameters"},
    {HCI_STATUS_UNSPECIFIED_ERROR, "Unspecified Error"},
    {0x20, "Unsupported LMP Parameter Value"},
    {0x2A, "Different Transaction Collision"},
    {0x3A, "Controller Busy"},
};

}  // namespace

// Returns a string literal, never null, which lives as long as the program and must not be freed.
const char* HciStatusWords(uint8_t status) {
  // The first match wins, so rows may stand in any order while codes stay unique; 0x0C stops at
  // the fifth row.
  for (const StatusName& name : kStatusNames) {
    if (name.status == status) return name.words;
  }
  return "an error status the core does not name";
}
