#include "bringup/reset.h"

#include <string.h>

#include "trace/debug_trace.h"
#include "config/transport_config.h"
#include "platform/win32.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace {

const uint8_t kResetCommand[HCI_COMMAND_HEADER_SIZE] = {HCI_OP_RESET & 0xFF, HCI_OP_RESET >> 8, 0x00};
const uint8_t kResetComplete[HCI_COMMAND_COMPLETE_SIZE] = {
    HCI_EV_COMMAND_COMPLETE, 0x04, 0x01, HCI_OP_RESET & 0xFF, HCI_OP_RESET >> 8, HCI_STATUS_SUCCESS};

const uint32_t kEventBufferSize = 80;
const uint32_t kDrainTimeoutMs = 0;
const DWORD kPauseAfterAttemptMs = 150;

// Discards what the driver holds for the target. The count is only a guard
// against a line that never falls silent; a power-on burst is far smaller.
void DrainEvents(uint8_t* buffer) {
  for (int polls = 0; polls < MAX_DRAINED_EVENTS; ++polls) {
    if (GetHCIEvent(target_id, buffer, kEventBufferSize, kDrainTimeoutMs) == 0) return;
  }
}

// Reads one reply into a cleared buffer, so that bytes past a short reply are 0.
int ReadReply(uint8_t* buffer, uint32_t timeout_ms) {
  memset(buffer, 0, kEventBufferSize);
  return GetHCIEvent(target_id, buffer, HCI_COMMAND_COMPLETE_SIZE, timeout_ms);
}

// Waits for the expected reply, tracing each other event on the way. Each wrong
// event earns a further wait, but the attempt as a whole ends at its ceiling,
// so a controller that keeps talking cannot hold it open.
int AwaitResetComplete(uint8_t* buffer, int attempt) {
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD waited = GetTickCount() - start;
    if (waited >= RESET_ATTEMPT_CEILING_MS) {
      DebugTrace("No answer to HCI_RESET #%d within %d ms", attempt, RESET_ATTEMPT_CEILING_MS);
      return 0;
    }
    const uint32_t left = RESET_ATTEMPT_CEILING_MS - waited;
    const uint32_t reply_wait = RESET_REPLY_TIMEOUT_MS;
    const int n = ReadReply(buffer, left < reply_wait ? left : reply_wait);
    if (n == 0) return 0;
    if (n == HCI_COMMAND_COMPLETE_SIZE && memcmp(buffer, kResetComplete, sizeof(kResetComplete)) == 0) {
      DebugTrace("read back HCI_RESET command complete event");
      return 1;
    }
    DebugTrace("wrong event %02x %02x %02x", buffer[0], buffer[1], buffer[2]);
  }
}

}  // namespace

int ResetController() {
  uint8_t buffer[kEventBufferSize];
  memset(buffer, 0, sizeof(buffer));
  DrainEvents(buffer);

  int success = 0;
  for (int attempt = 0; attempt < RESET_ATTEMPTS && !success; ++attempt) {
    if (SendCommandPacket(target_id, kResetCommand, sizeof(kResetCommand))) {
      DebugTrace("sent HCI_RESET #%d", attempt);
      success = AwaitResetComplete(buffer, attempt);
    } else {
      TraceRefusal("HCI_Reset");
      DebugTrace("Failed to send HCI_Reset");
    }
    Sleep(kPauseAfterAttemptMs);
  }
  return success;
}

int VerifyLoaded() {
  DebugTrace("VerifyLoaded");
  cfg.baud_rate = cfg.final_baud_rate;
  if (!AddTarget(cfg, &target_id)) {
    DebugTrace("AddTarget failed");
    return 0;
  }
  int result = ResetController();
  RemoveTarget(target_id);
  return result;
}
