// The reset handshake and the check that the controller runs at its final rate.
#ifndef KRT_BRINGUP_RESET_H
#define KRT_BRINGUP_RESET_H

#include <stdint.h>

// Drains the attached target's events, then sends HCI_Reset up to three
// times until the controller answers with the exact Command Complete.
// Returns 1 on that answer, else 0; the target stays attached.
int ResetController();

// Attaches at cfg.final_baud_rate, runs the handshake and detaches.
// Returns 1 when the controller answered there.
int VerifyLoaded();

enum {
  RESET_ATTEMPTS = 3,
  // A controller that keeps talking must not hold an attempt open for ever.
  MAX_WRONG_EVENTS_PER_ATTEMPT = 8,
  // Nor the drain before the first attempt.
  MAX_DRAINED_EVENTS = 256
};

#endif
