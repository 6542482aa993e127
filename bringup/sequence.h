// The bring-up sequence: from the controller's start rate to its downloaded
// configuration at the final rate, host side included.
#ifndef KRT_BRINGUP_SEQUENCE_H
#define KRT_BRINGUP_SEQUENCE_H

#include <stdint.h>

enum {
  UART_RATE_COMMAND_SIZE = 9,  // opcode, length 6, two zero bytes, the rate
  UART_RATE_COMMAND_ROWS = 8,
  UART_RATE_OFFSET = 5
};

struct UartRateCommand {
  uint8_t bytes[UART_RATE_COMMAND_SIZE];
};

extern const UartRateCommand UartRateCommandTable[UART_RATE_COMMAND_ROWS];

// The row whose rate equals `rate`; row 0 (115200) for every other rate.
const UartRateCommand& SelectUartRateCommand(uint32_t rate);

// Returns 1 when the controller was found already loaded or has been configured.
int ConfigureBoard();

#endif
