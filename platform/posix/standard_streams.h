// The standard streams of a run, made harmless before anything else opens a
// file: a run started with a closed descriptor 0, 1 or 2 would otherwise get
// the serial port or the capture as that number, and the trace would go into
// it; a trace reader that goes away would end the run with SIGPIPE.
#ifndef KRT_PLATFORM_POSIX_STANDARD_STREAMS_H
#define KRT_PLATFORM_POSIX_STANDARD_STREAMS_H

namespace platform {

// Opens /dev/null on each of descriptors 0-2 that is closed, and ignores
// SIGPIPE, so that a write to a broken trace pipe fails (and is dropped)
// instead of ending the process.
void GuardStandardStreams();

}  // namespace platform

#endif
