// The virtual controller: the command model and the line model behind one
// interface that both front ends drive. Time is in microseconds on whatever
// clock the front end runs (virtual in-process, real behind the pty).
#ifndef KRT_EMULATOR_CONTROLLER_H
#define KRT_EMULATOR_CONTROLLER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/line.h"
#include "emulator/standard_hci.h"

namespace emulator {

// Each fault is a switch of its own.
struct Faults {
  bool silent = false;                          // hears, answers nothing
  std::optional<uint16_t> wrong_status_opcode;  // this opcode is answered with an error status
  bool chatty = false;                          // an unrelated event before each answer
  bool stream = false;                          // unrelated events without end
  bool noise = false;                           // noise bytes before each answer
  uint32_t slow_ms = 0;                         // delay per command
  bool refuse_download = false;                 // the minidriver command is refused
  std::optional<uint64_t> hangup_after_bytes;   // the line goes dead after this many bytes
  std::optional<uint64_t> deaf_after_bytes;     // reads nothing more after this many bytes
  // Powered late: answers nothing until this long after the first byte that
  // reached its line (the host's first try), then as usual.
  uint32_t late_ms = 0;
};

struct ControllerSettings {
  uint32_t start_rate = 115200;
  Framing framing;
  uint32_t post_launch_rate = 0;  // the rate after a launch; 0: it keeps its rate
  bool pace = false;              // bytes take their wire time
  size_t rx_buffer = 0;           // receive buffer in bytes; 0: unbounded
  // Its transmitter waits while the host does not read, and meanwhile it
  // takes no command (a front end that can see the host read).
  bool tx_blocks = false;
  ControllerIdentity identity;    // what the standard HCI reads report once launched
  Faults faults;
};

// A controller that starts at 106338 comes out of its launch at 115200.
uint32_t DefaultPostLaunchRate(uint32_t start_rate);

// What the controller has received and where it stands.
struct Report {
  LineSettings line;
  bool loaded = false;
  bool download_mode = false;
  uint64_t write_records = 0;
  uint64_t write_bytes = 0;
  uint32_t image_checksum = 0;  // CRC-32 over the parameters of every write record, in order
  uint32_t launch_address = 0;
  std::vector<uint16_t> commands;  // opcodes of the commands heard, in order
  uint64_t bytes_received = 0;     // every byte that reached the line, heard or not
  uint64_t bytes_dropped = 0;      // lost to a full receive buffer
  bool hung_up = false;
  // The download as timed on the controller's clock: from the moment the
  // first write record was whole to the moment the launch record was, and the
  // bytes (H4 indicators included) that arrived in between.
  uint64_t download_started_us = 0;
  uint64_t download_done_us = 0;
  uint64_t download_timed_bytes = 0;
};

// The report in the agreed JSON form.
std::string ToJson(const Report& report);

// Bytes that leave the controller, and when their last byte has left.
struct Emission {
  std::vector<uint8_t> wire;  // H4 indicator and event, or noise
  uint64_t leaves_at = 0;
  LineSettings line;  // the controller's line while they left
  bool is_event = false;
};

// CRC-32 (the reflected 0xEDB88320 polynomial), continued from `crc`.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

class VirtualController {
 public:
  VirtualController(ControllerSettings settings, uint64_t power_on_us);

  // The host puts H4-framed bytes on the line at `now`. Returns when the
  // sender is free again: later than `now` when RTS/CTS held it back.
  uint64_t HostSends(std::span<const uint8_t> wire, const HostLine& host, uint64_t now);
  // Bytes the receive buffer can take at `now` (SIZE_MAX when unbounded).
  size_t RxRoom(uint64_t now);
  // Bytes the controller will still read from the line (SIZE_MAX unless it
  // goes deaf): past them, the host's writes stall.
  size_t HearingLeft() const;

  // When the next emission leaves, if any will.
  std::optional<uint64_t> NextDeparture() const;
  // The emissions that have left by `now`, in order.
  std::vector<Emission> TakeDepartedBy(uint64_t now);

  // When the host's line is free again: bytes taken before then are still
  // on the wire, in the model.
  uint64_t HostLineFreeAt() const { return host_tx_free_; }

  LineSettings LineAt(uint64_t t) const;
  Report ReportAt(uint64_t now) const;
  bool hung_up() const { return hung_up_; }
  const ControllerSettings& settings() const { return settings_; }

  // The state that survives host sessions.
  struct State {
    bool loaded = false;
    bool download_mode = false;
    uint64_t write_records = 0;
    uint64_t write_bytes = 0;
    uint32_t image_checksum = 0;
    uint32_t launch_address = 0;
    uint64_t download_started_us = 0;
    uint64_t download_done_us = 0;
    uint64_t download_timed_bytes = 0;
    HciState hci;  // served once the download is launched
  };

 private:
  struct RateChange {
    uint64_t at;
    uint32_t rate;
  };
  struct Waiting {
    uint64_t taken_at;  // when processing takes the packet out of the buffer
    size_t size;
  };

  void Settle(uint64_t now);
  // Whether it is still asleep at `at` (the late fault).
  bool Asleep(uint64_t at) const;
  void ReceiveByte(uint8_t byte, uint64_t at);
  void Execute(std::span<const uint8_t> packet, uint64_t at);
  void TimeDownload(uint16_t opcode, uint8_t status, size_t wire_size, uint64_t at);
  uint64_t Emit(std::vector<uint8_t> wire, bool is_event, uint64_t ready);
  void EmitUnrelatedEvent(uint64_t at, bool on_tx_line);
  void HangUp(uint64_t at);
  size_t Occupancy() const;
  void GenerateStreamUntil(uint64_t now);

  ControllerSettings settings_;
  LineSettings line_;
  State state_;
  std::vector<uint16_t> commands_;
  uint64_t bytes_received_ = 0;
  std::optional<uint64_t> first_byte_at_;  // when the first byte reached the line
  uint64_t bytes_dropped_ = 0;
  bool hung_up_ = false;
  uint64_t hung_up_at_ = 0;

  std::deque<RateChange> rate_changes_;
  std::deque<Waiting> waiting_;
  std::vector<uint8_t> partial_;  // the H4 packet being received
  uint64_t host_tx_free_ = 0;
  uint64_t busy_until_ = 0;
  uint64_t tx_free_ = 0;
  std::deque<Emission> outbox_;  // in order of leaving
  uint64_t next_stream_at_ = 0;
  uint32_t noise_state_;
  uint8_t unrelated_count_ = 0;
};

}  // namespace emulator

#endif
