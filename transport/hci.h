/* HCI packets as they cross the driver (without the UART packet-type byte),
   and the H4 framing that carries them on the UART. */
#ifndef KRT_TRANSPORT_HCI_H
#define KRT_TRANSPORT_HCI_H

#include <stdint.h>

enum {
  HCI_COMMAND_HEADER_SIZE = 3, /* opcode (LSB first), parameter length */
  HCI_EVENT_HEADER_SIZE = 2,   /* event code, parameter length */
  HCI_MAX_PARAMETER_LENGTH = 255,
  HCI_MAX_COMMAND_PACKET = HCI_COMMAND_HEADER_SIZE + HCI_MAX_PARAMETER_LENGTH,
  HCI_MAX_EVENT_PACKET = HCI_EVENT_HEADER_SIZE + HCI_MAX_PARAMETER_LENGTH
};

enum {
  HCI_OP_RESET = 0x0C03,
  HCI_OP_DOWNLOAD_MINIDRIVER = 0xFC2E,
  HCI_OP_VS_WRITE_RAM = 0xFC4C,
  HCI_OP_VS_LAUNCH_RAM = 0xFC4E,
  HCI_OP_VS_UPDATE_UART_BAUD_RATE = 0xFC18
};

enum {
  HCI_EV_COMMAND_COMPLETE = 0x0E,
  HCI_EV_COMMAND_STATUS = 0x0F,
  HCI_EV_VENDOR = 0xFF,
  /* Command Complete: code, length, Num_HCI_Command_Packets, opcode (2), status. */
  HCI_COMMAND_COMPLETE_OPCODE_OFFSET = 3,
  HCI_COMMAND_COMPLETE_STATUS_OFFSET = 5,
  HCI_COMMAND_COMPLETE_SIZE = 6,
  /* Command Status: code, length, status, Num_HCI_Command_Packets, opcode (2). */
  HCI_COMMAND_STATUS_STATUS_OFFSET = 2,
  HCI_COMMAND_STATUS_OPCODE_OFFSET = 4,
  HCI_COMMAND_STATUS_SIZE = 6
};

enum {
  HCI_STATUS_SUCCESS = 0x00,
  HCI_STATUS_UNKNOWN_COMMAND = 0x01,
  HCI_STATUS_COMMAND_DISALLOWED = 0x0C,
  HCI_STATUS_INVALID_PARAMETERS = 0x12,
  HCI_STATUS_UNSPECIFIED_ERROR = 0x1F
};

/* The Bluetooth core's name for an HCI status (error) code. */
const char* HciStatusWords(uint8_t status);

/* A 32-bit field of a packet or record, least significant byte first. */
static inline uint32_t HciLittleEndian32(const uint8_t* bytes) {
  return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

/* H4 packet-type indicators. */
enum {
  H4_COMMAND = 0x01,
  H4_ACL = 0x02,
  H4_SCO = 0x03,
  H4_EVENT = 0x04,
  H4_ISO = 0x05
};

#endif
