// The ports a run holds, from its first attach to a port until the run ends.
//
// A run detaches and attaches again several times (each rate change, the
// download); a claim that lasted one attach would let another program take
// the port in the gap. So the first attach opens the port and claims it: the
// kernel's exclusive-use flag keeps every other opener out, an advisory lock
// keeps out another run that is root (whom the flag does not stop). That
// descriptor is kept for the run, and each attach works on a duplicate of it,
// never on a fresh open, which the flag would refuse. A descriptor held by the
// process, rather than a lock file, needs no writable lock directory and
// cannot go stale: whatever ends the process, even SIGKILL, the kernel drops
// the lock with it.
#ifndef KRT_DRIVER_PORT_CLAIM_H
#define KRT_DRIVER_PORT_CLAIM_H

#include <string>
#include <vector>

#include "platform/posix/regular_file.h"

namespace driver {

class PortClaims {
 public:
  PortClaims() = default;
  PortClaims(const PortClaims&) = delete;
  PortClaims& operator=(const PortClaims&) = delete;
  // Ends every claim: exclusive use cleared, output not yet sent discarded
  // (it would hold the close up on a stalled line), the port closed.
  ~PortClaims();

  // A descriptor of its own on the port at `path` for one attach, claimed for
  // the life of this object; the caller closes it at the detach. On failure
  // returns -1 with *err set to the errno value and *step to what failed
  // ("open", "lock" or "claim"), as the failure line says it.
  int OpenForAttach(const std::string& path, int* err, const char** step);

 private:
  struct Claim {
    platform::FileIdentity port;
    int fd;
  };
  std::vector<Claim> claims_;
};

// Installed at the first claim: a terminating signal (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGALRM, SIGUSR1, SIGUSR2) that would kill the process with its
// default action first clears the exclusive use of every claimed port, then
// kills it as before, so the status is still 128+n. Signals that the program
// handles or ignores itself are left alone.
void ReleaseClaimsOnTerminatingSignals();

}  // namespace driver

#endif
