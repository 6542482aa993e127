// The btsnoop capture file, as the usual Bluetooth analysers read it: a file
// header, then one record per packet, every number big-endian. Shared by the
// driver's writer and the tests' reader.
#ifndef KRT_DRIVER_BTSNOOP_FORMAT_H
#define KRT_DRIVER_BTSNOOP_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace btsnoop {

// File header: identification pattern (8), version (4), datalink (4).
inline constexpr std::array<uint8_t, 8> kMagic = {'b', 't', 's', 'n', 'o', 'o', 'p', '\0'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kDatalinkH4 = 1002;  // HCI UART: each packet starts with its H4 type byte
inline constexpr size_t kVersionOffset = 8;
inline constexpr size_t kDatalinkOffset = 12;
inline constexpr size_t kFileHeaderSize = 16;

// Record header: original length, included length, flags, cumulative drops
// (4 each), timestamp (8); the packet follows.
inline constexpr size_t kOriginalLengthOffset = 0;
inline constexpr size_t kIncludedLengthOffset = 4;
inline constexpr size_t kFlagsOffset = 8;
inline constexpr size_t kDropsOffset = 12;
inline constexpr size_t kTimestampOffset = 16;
inline constexpr size_t kRecordHeaderSize = 24;

inline constexpr uint32_t kFlagReceived = 1u << 0;        // clear: sent by the host
inline constexpr uint32_t kFlagCommandOrEvent = 1u << 1;  // clear: a data packet

// Timestamps count microseconds from midnight, 1 January of the year 0; this
// is the Unix epoch on that scale.
inline constexpr uint64_t kUnixEpochMicros = 0x00dcddb30f2f8000ULL;

}  // namespace btsnoop

#endif
