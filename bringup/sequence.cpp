#include "bringup/sequence.h"

#include <string.h>

#include "trace/debug_trace.h"
#include "bringup/download.h"
#include "bringup/reset.h"
#include "config/transport_config.h"
#include "platform/win32.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace {

constexpr UartRateCommand MakeUartRateCommand(uint32_t rate) {
  return UartRateCommand{{HCI_OP_VS_UPDATE_UART_BAUD_RATE & 0xFF, HCI_OP_VS_UPDATE_UART_BAUD_RATE >> 8, 0x06, 0x00,
                          0x00, static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                          static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24)}};
}

uint32_t RateOf(const UartRateCommand& command) { return HciLittleEndian32(command.bytes + UART_RATE_OFFSET); }

// The rate at which the controller has no second attach, and the start rate
// whose second attach is made at that rate instead.
const uint32_t kPlainStartRate = 115200;
const uint32_t kOddStartRate = 106338;

const DWORD kPauseAfterResetMs = 1000;
const DWORD kPauseAfterDownloadMs = DOWNLOAD_PAUSE_AFTER_MS;
const uint32_t kReplySize = 6;
const uint32_t kReplyTimeoutMs = 2000;

// The pause counts from the last record's hand-over: the time the download
// waited for the records' answers is part of it.
void PauseAfterDownload() {
  const DWORD waited = download_answers_waited_ms;
  Sleep(waited < kPauseAfterDownloadMs ? kPauseAfterDownloadMs - waited : 0);
}

// Returns 1 when the controller answered a reset on a second attach.
int AttachAgain() {
  RemoveTarget(target_id);
  cfg.baud_rate = cfg.start_baud_rate == kOddStartRate ? kPlainStartRate : cfg.start_baud_rate;
  if (!AddTarget(cfg, &target_id)) {
    DebugTrace("2nd add target failed");
    return 0;
  }
  if (!ResetController()) {
    RemoveTarget(target_id);
    return 0;
  }
  return 1;
}

// Orders the controller to its final rate and moves the host side after it.
int SwitchRate() {
  const UartRateCommand& command = SelectUartRateCommand(cfg.final_baud_rate);
  if (!SendCommandPacket(target_id, command.bytes, sizeof(command.bytes))) {
    TraceRefusal("HCI_VS_UPDATE_UART_BAUD_RATE");
    RemoveTarget(target_id);
    return 0;
  }
  DebugTrace("Sent HCI_VS_UPDATE_UART_BAUD_RATE");

  uint8_t reply[kReplySize];
  memset(reply, 0, sizeof(reply));
  if (GetHCIEvent(target_id, reply, sizeof(reply), kReplyTimeoutMs) == 0) {
    DebugTrace("Failed ack to HCI_VS_UPDATE_UART_BAUD_RATE");
    RemoveTarget(target_id);
    return 0;
  }
  DebugTrace("HCI_VS_UPDATE_UART_BAUD_RATE cmd complete ret %x:%x:%x:%x:%x:%x", reply[0], reply[1], reply[2],
             reply[3], reply[4], reply[5]);
  DebugTrace("cfg.final_baud_rate %d", static_cast<int32_t>(cfg.final_baud_rate));
  ChangeHostBaudRate(&target_id, cfg.final_baud_rate);  // the final check tells whether it worked
  RemoveTarget(target_id);
  return 1;
}

}  // namespace

const UartRateCommand UartRateCommandTable[UART_RATE_COMMAND_ROWS] = {
    MakeUartRateCommand(115200),  MakeUartRateCommand(230400),  MakeUartRateCommand(460800),
    MakeUartRateCommand(921600),  MakeUartRateCommand(1500000), MakeUartRateCommand(2000000),
    MakeUartRateCommand(3000000), MakeUartRateCommand(4000000),
};

const UartRateCommand& SelectUartRateCommand(uint32_t rate) {
  for (const UartRateCommand& row : UartRateCommandTable) {
    if (RateOf(row) == rate) return row;
  }
  return UartRateCommandTable[0];
}

int ConfigureBoard() {
  if (!ReadConfig()) {
    DebugTrace("Failed to read config");
    return 0;
  }
  if (cfg.start_baud_rate != cfg.final_baud_rate && VerifyLoaded()) return 1;

  cfg.baud_rate = cfg.start_baud_rate;
  if (!AddTarget(cfg, &target_id)) {
    DebugTrace("1st add target failed");
    return 0;
  }
  if (!ResetController()) {
    RemoveTarget(target_id);
    return 0;
  }
  Sleep(kPauseAfterResetMs);

  if (!DownloadConfigData()) {
    DebugTrace("The KTR6128 config data failed to download");
    RemoveTarget(target_id);
    return 0;
  }
  PauseAfterDownload();

  if (cfg.start_baud_rate != kPlainStartRate && !AttachAgain()) return 0;
  if (!SwitchRate()) return 0;
  DebugTrace("7731 board has been configured OK");
  return 1;
}
