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
  // The wait for a reply, and again after each wrong event.
  RESET_REPLY_TIMEOUT_MS = 2000,
  // An attempt ends this long after its reset, however many wrong events came:
  // a wrong event within the first reply wait still gets its whole further
  // wait, while a controller that keeps talking cannot hold the attempt open.
  RESET_ATTEMPT_CEILING_MS = 2 * RESET_REPLY_TIMEOUT_MS,
  // Guards the drain before the first attempt against a line that never falls
  // silent; a controller's power-on burst (a dozen events) is far below it.
  MAX_DRAINED_EVENTS = 256
};

#endif
