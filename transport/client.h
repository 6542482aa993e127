// The client of the transport driver: the device, its six control requests
// and the operations that wrap them.
#ifndef KRT_TRANSPORT_CLIENT_H
#define KRT_TRANSPORT_CLIENT_H

#include <stdint.h>

#include "config/transport_config.h"
#include "platform/win32.h"
#include "transport/driver_contract.h"

// The one handle of the transport device; INVALID_HANDLE_VALUE until opened.
extern HANDLE device_handle;
// The target that the last attach returned.
extern uint32_t target_id;
// The settings of the last attach, for a rate change.
extern TransportConfig last_target_cfg;

// Opens the transport device in the mode the driver expects.
HANDLE OpenTransportDevice();

// The descriptor that an attach with these settings hands the driver.
TargetDescriptor TargetDescriptorFor(const TransportConfig& config);

// Traces why the driver refused `request`, from GetLastError: the code, its
// words and whether the line hung up.
void TraceRefusal(const char* request);

int AddTarget(TransportConfig config, uint32_t* target);
void RemoveTarget(uint32_t target);
int SendCommandPacket(uint32_t target, const uint8_t* packet, uint32_t length);
// Returns the byte count of the event placed at the start of `buffer`, 0 when none.
int GetHCIEvent(uint32_t target, uint8_t* buffer, uint32_t size, uint32_t timeout_ms);
// The same read without a line: the byte count, 0 when no event came within
// the timeout, EVENT_READ_FAILED when the request failed (GetLastError says why).
enum { EVENT_READ_FAILED = -1 };
int TakeHCIEvent(uint32_t target, uint8_t* buffer, uint32_t size, uint32_t timeout_ms);
int ChangeHostBaudRate(uint32_t* target, uint32_t rate);
void BeginBringUp();
void EndBringUp();

#endif
