// The longest a whole run of the program may take, from its fixed pauses and
// waits; the in-process tests hold it on the virtual clock, the end-to-end
// tests on real time.
#ifndef KRT_TESTS_SUPPORT_RUN_BOUND_H
#define KRT_TESTS_SUPPORT_RUN_BOUND_H

#include <cstdint>

#include "bringup/download.h"
#include "bringup/reset.h"

namespace krt_test {

// In ms: a reset handshake makes RESET_ATTEMPTS attempts, each ending by
// RESET_ATTEMPT_CEILING_MS and followed by a pause of 150 (the drain waits 0);
// a run has at most four handshakes (the shortcut check, the
// first and the second reset, the final check); the rest is 1000 after the
// first reset, 5000 + 2000 for the minidriver command and its reply, 100 + 100
// around its detach, the bound on the records' last answers, 1000 after the
// download and 2000 for the rate reply.
inline constexpr uint64_t kHandshakeBoundMs = RESET_ATTEMPTS * (RESET_ATTEMPT_CEILING_MS + 150);
inline constexpr uint64_t kRunBoundMs =
    4 * kHandshakeBoundMs + 1000 + 5000 + 2000 + 100 + 100 + DOWNLOAD_ANSWERS_BOUND_MS + 1000 + 2000;
static_assert(kRunBoundMs == 63000);

}  // namespace krt_test

#endif
