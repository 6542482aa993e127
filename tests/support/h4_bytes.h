// A packet as it crosses a UART HCI link: its H4 type byte, then the packet.
#ifndef KRT_TESTS_SUPPORT_H4_BYTES_H
#define KRT_TESTS_SUPPORT_H4_BYTES_H

#include <cstdint>
#include <vector>

namespace krt_test {

inline std::vector<uint8_t> H4(uint8_t indicator, const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> framed;
  framed.reserve(packet.size() + 1);  // GCC 12 at -O3 warns on an insert behind a one-byte list (-Warray-bounds)
  framed.push_back(indicator);
  framed.insert(framed.end(), packet.begin(), packet.end());
  return framed;
}

}  // namespace krt_test

#endif
