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

// Why a port is not this run's to take, found before anything on it changes.
struct PortRefusal {
  const char* step = "open";  // what could not be done, as the failure line says it
  int err = 0;                // the errno value; EBUSY when someone else holds the port
  std::string why;            // the holder or the path's fault in words; "" for the system's words for err
};

// The failure line's text for a refusal ("cannot claim <path>: <why>"), without a line feed.
std::string RefusalText(const std::string& path, const PortRefusal& refusal);

// Opens the port at `path` as an attach opens it, with this run's advisory
// lock, and refuses it when someone else holds it: a line discipline other
// than the plain tty one, the exclusive-use flag, another's lock, another
// process that has it open (as far as /proc shows), a terminal that is a
// session's controlling terminal. As root, a path that someone other than
// root could redirect (a link, or a directory on the way) is refused before
// anything is opened. Nothing on the port changes: no flag, no setting, no
// discarded byte. Returns the descriptor, or -1 with *refusal filled.
int OpenUnheldPort(const std::string& path, PortRefusal* refusal);

class PortClaims {
 public:
  PortClaims() = default;
  PortClaims(const PortClaims&) = delete;
  PortClaims& operator=(const PortClaims&) = delete;
  // Ends every claim: exclusive use cleared, output not yet sent discarded
  // (it would hold the close up on a stalled line), the port closed.
  ~PortClaims();

  // A descriptor of its own on the port at `path` for one attach, claimed for
  // the life of this object (OpenUnheldPort, then the exclusive-use flag); the
  // caller closes it at the detach. On failure returns -1 with *refusal filled.
  int OpenForAttach(const std::string& path, PortRefusal* refusal);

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
