// The runtime's entry for window-system programs: no command line is read.
#include "../win32.h"

int main() {
  char command_line[] = "";
  return WinMain(nullptr, nullptr, command_line, SW_SHOWDEFAULT);
}
