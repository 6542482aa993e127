// The runtime's entry for window-system programs: no command line is read.
#include "../win32.h"
#include "standard_streams.h"

int main() {
  platform::GuardStandardStreams();
  char command_line[] = "";
  return WinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT);
}
