// Runs the system's settings reader against the machine's registry and prints
// its result and every field it fills, one "name value" line each, so that a
// script can compare them between platforms.
#include <stdio.h>

#include "config/transport_config.h"

int main() {
  const int result = ReadConfig();
  printf("result %d\n", result);
  printf("dev_type %u\n", static_cast<unsigned>(cfg.dev_type));
  printf("port_number %u\n", static_cast<unsigned>(cfg.port_number));
  printf("final_baud_rate %u\n", static_cast<unsigned>(cfg.final_baud_rate));
  printf("start_baud_rate %u\n", static_cast<unsigned>(cfg.start_baud_rate));
  printf("stop_bits %u\n", static_cast<unsigned>(cfg.stop_bits));
  printf("parity %u\n", static_cast<unsigned>(cfg.parity));
  printf("byte_size %u\n", static_cast<unsigned>(cfg.byte_size));
  printf("use_flow_control %u\n", static_cast<unsigned>(cfg.use_flow_control));
  printf("download_file_name %s\n", cfg.download_file_name);
  printf("size_probe_path %s\n", size_probe_path);
  return 0;
}
