// The deterministic pseudo-random bytes of the emulator: noise and image data.
#ifndef KRT_EMULATOR_PSEUDO_RANDOM_H
#define KRT_EMULATOR_PSEUDO_RANDOM_H

#include <cstdint>

namespace emulator {

// One xorshift32 step; the state must not be 0.
constexpr uint32_t NextPseudoRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace emulator

#endif
