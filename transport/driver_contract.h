/* The contract with the serial HCI transport driver behind \\.\QUENTRAL: the
   device, the six control requests and their wire records. Valid C and C++,
   so that every driver and the client share this one definition. */
#ifndef KRT_TRANSPORT_DRIVER_CONTRACT_H
#define KRT_TRANSPORT_DRIVER_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KRT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KRT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The device as the client opens it, and its bare name in a device table. */
#define QUENTRAL_DEVICE_PATH "\\\\.\\QUENTRAL"
#define QUENTRAL_DEVICE_NAME "QUENTRAL"

/* Control codes: device type FILE_DEVICE_UNKNOWN, any access, buffered. */
#define QUENTRAL_DEVICE_TYPE 0x22u
#define QUENTRAL_IOCTL(function) ((QUENTRAL_DEVICE_TYPE << 16) | (0u << 14) | ((function) << 2) | 0u)

enum {
  IOCTL_ADD_TARGET = QUENTRAL_IOCTL(0x700u),
  IOCTL_REMOVE_TARGET = QUENTRAL_IOCTL(0x701u),
  IOCTL_SEND_HCI_COMMAND = QUENTRAL_IOCTL(0x703u),
  IOCTL_GET_HCI_EVENT = QUENTRAL_IOCTL(0x705u),
  IOCTL_BRINGUP_BEGIN = QUENTRAL_IOCTL(0x70Eu),
  IOCTL_BRINGUP_END = QUENTRAL_IOCTL(0x70Fu)
};

enum {
  PORT_NAME_FIELD_SIZE = 10,
  TARGET_ID_SIZE = 4,
  COMMAND_REQUEST_HEADER_SIZE = 8,
  COMMAND_REQUEST_ROOM = 300,
  MAX_COMMAND_PACKET = COMMAND_REQUEST_ROOM - COMMAND_REQUEST_HEADER_SIZE,
  EVENT_ROOM = 300
};

/* Little-endian, no gaps. */
#pragma pack(push, 1)

/* Input of IOCTL_ADD_TARGET. */
typedef struct TargetDescriptor {
  char port_name[PORT_NAME_FIELD_SIZE]; /* "COM<n>", zero-terminated */
  uint32_t baud_rate;
  uint8_t byte_size;
  uint8_t parity;
  uint8_t stop_bits;
  uint8_t flow_control; /* nonzero: RTS/CTS */
} TargetDescriptor;

/* Input of IOCTL_SEND_HCI_COMMAND: the header, then packet_length bytes. */
typedef struct CommandRequest {
  uint32_t target_id;
  uint32_t packet_length;
  uint8_t packet_bytes[MAX_COMMAND_PACKET];
} CommandRequest;

/* Input of IOCTL_GET_HCI_EVENT. */
typedef struct EventRequest {
  uint32_t target_id;
  uint32_t timeout_ms; /* 0: only an event that is already waiting */
} EventRequest;

#pragma pack(pop)

KRT_STATIC_ASSERT(sizeof(TargetDescriptor) == 18, "TargetDescriptor is 18 bytes");
KRT_STATIC_ASSERT(sizeof(CommandRequest) == COMMAND_REQUEST_ROOM, "CommandRequest fills its room");
KRT_STATIC_ASSERT(sizeof(EventRequest) == 8, "EventRequest is 8 bytes");

/* Every offset fixed, in every build (the 32-bit program, the 32- and 64-bit
   drivers): no field depends on the width of a pointer or of a long, so a
   32-bit caller on a 64-bit driver sends exactly the bytes a 32-bit one reads. */
KRT_STATIC_ASSERT(offsetof(TargetDescriptor, baud_rate) == PORT_NAME_FIELD_SIZE, "the rate follows the port name");
KRT_STATIC_ASSERT(offsetof(TargetDescriptor, byte_size) == 14, "TargetDescriptor.byte_size at 14");
KRT_STATIC_ASSERT(offsetof(TargetDescriptor, parity) == 15, "TargetDescriptor.parity at 15");
KRT_STATIC_ASSERT(offsetof(TargetDescriptor, stop_bits) == 16, "TargetDescriptor.stop_bits at 16");
KRT_STATIC_ASSERT(offsetof(TargetDescriptor, flow_control) == 17, "TargetDescriptor.flow_control at 17");
KRT_STATIC_ASSERT(offsetof(CommandRequest, target_id) == 0, "CommandRequest.target_id at 0");
KRT_STATIC_ASSERT(offsetof(CommandRequest, packet_length) == TARGET_ID_SIZE, "CommandRequest.packet_length at 4");
KRT_STATIC_ASSERT(offsetof(CommandRequest, packet_bytes) == COMMAND_REQUEST_HEADER_SIZE, "the packet follows the header");
KRT_STATIC_ASSERT(offsetof(EventRequest, target_id) == 0, "EventRequest.target_id at 0");
KRT_STATIC_ASSERT(offsetof(EventRequest, timeout_ms) == TARGET_ID_SIZE, "EventRequest.timeout_ms at 4");

#endif
