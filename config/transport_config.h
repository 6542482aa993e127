// The transport settings: the one process-wide record that describes the
// UART link and the download file, and the reading of it from the registry.
#ifndef KRT_CONFIG_TRANSPORT_CONFIG_H
#define KRT_CONFIG_TRANSPORT_CONFIG_H

#include <stdint.h>

// Room for a file name: 255 bytes of text and a terminating zero byte.
enum { DOWNLOAD_FILE_NAME_ROOM = 256 };

struct TransportConfig {
  uint8_t dev_type;          // transport type; only 0 is accepted
  uint8_t port_number;       // "COM%d"
  uint32_t baud_rate;        // the rate of the next attach
  uint32_t final_baud_rate;  // the controller's rate when the run is done
  uint32_t start_baud_rate;  // the controller's rate before the download
  uint8_t stop_bits;         // Win32 codes: 0 = one stop bit
  uint8_t parity;            // 0 = none
  uint8_t byte_size;         // data bits per character
  char download_file_name[DOWNLOAD_FILE_NAME_ROOM];
  uint32_t use_flow_control;  // only the low byte counts; nonzero = RTS/CTS
};

// The settings key below HKEY_LOCAL_MACHINE, and its value that names the
// download file (the POSIX driver keeps its capture off that file).
#define SETTINGS_KEY_PATH "Software\\ZORVIAN\\BTConfig\\LocalDevice"
#define DOWNLOAD_FILE_NAME_VALUE "DownloadFileName"

// The low byte of a 32-bit setting: all that counts of Type, PortNumber, the
// framing codes and UseFlowControl.
inline uint8_t LowByte(uint32_t value) { return static_cast<uint8_t>(value & 0xFFu); }

extern TransportConfig cfg;
// The copy of the download file name that only the file's size query reads.
extern char size_probe_path[DOWNLOAD_FILE_NAME_ROOM];
// Nonzero when DownloadFileName holds a name too long for its room: both
// copies are then empty, and the download fails rather than skip the file.
extern int download_file_name_too_long;
// The longest name that fits, in characters.
enum { DOWNLOAD_FILE_NAME_MAX = DOWNLOAD_FILE_NAME_ROOM - 2 };

// One value of the settings key and what cfg holds for it: for tools that show
// the settings as a run reads them.
struct SettingShown {
  const char* name;
  uint32_t offered;  // the bytes ReadConfig offers for it
  int is_text;       // DownloadFileName; the others are numbers
  uint32_t number;   // the field's value, when a number
  const char* text;  // the field's text, when the text
};

// The index-th value in ReadConfig's order (0 is Type). Returns 0 past the last.
int ShowSetting(int index, SettingShown* shown);

// Fills cfg (all fields but baud_rate) and size_probe_path from the registry.
// Returns 1 when every value has been queried, 0 when the settings key cannot
// be opened or the transport type is not 0.
int ReadConfig();

#endif
