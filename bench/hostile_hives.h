// The cost of reading hostile hives: KRT61xInit run against registry files
// shaped to find a path that grows faster than the file (deep keys, many
// values, long lines, many keys), each timed and its peak memory taken.
#ifndef KRT_BENCH_HOSTILE_HIVES_H
#define KRT_BENCH_HOSTILE_HIVES_H

#include <string>

namespace bench {

// Prints the table and returns the JSON array of its rows. Run it last: its
// files are written in pieces, so the harness stays small, but a spawned
// child's peak still counts the harness's own.
std::string RunHostileHives(const std::string& init_program);

}  // namespace bench

#endif
