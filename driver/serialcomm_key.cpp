// The serial device map as the hive holds it.
#include "driver/port_map.h"

namespace driver {

// The hive gives no way yet to enumerate a key's values: no entries, so every
// COM name takes its default device file.
std::vector<SerialCommEntry> ReadSerialCommKey() { return {}; }

}  // namespace driver
