// The dry run of the POSIX program (--check): the settings, the port and the
// download file, as a run would find them, with nothing sent to a controller.
#ifndef KRT_CLI_DRY_RUN_H
#define KRT_CLI_DRY_RUN_H

#include <ostream>

namespace cli {

// Writes what it finds to `out`, one finding a line, errors and warnings
// marked so. Returns 0 when a run could proceed, 1 otherwise.
int RunDryCheck(std::ostream& out);

}  // namespace cli

#endif
