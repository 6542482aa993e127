// The H4 framing over a port, for one attached target. A reader thread of its
// own reads the port all the time, as a serial driver's receive interrupt
// does, cuts the bytes into packets and keeps the events for the event
// requests; commands are written on the caller's thread.
#ifndef KRT_DRIVER_H4_LINK_H
#define KRT_DRIVER_H4_LINK_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "driver/byte_port.h"
#include "driver/event_queue.h"
#include "driver/h4_reassembler.h"

namespace driver {

// Told what crosses the link, one call at a time, in the order of the line:
// every packet that the port held before a command starts is Received
// before CommandStarted, and each packet is Received before a request can
// take it.
class LinkObserver {
 public:
  virtual ~LinkObserver() = default;
  // A command (without its type byte) starts to go out.
  virtual void CommandStarted() = 0;
  // It went out whole, or was cut short by an error (`whole` false).
  virtual void CommandEnded(std::span<const uint8_t> packet, bool whole) = 0;
  // A packet came in whole: its type byte, then the packet.
  virtual void Received(uint8_t indicator, std::span<const uint8_t> packet) = 0;
  // The event just received made the queue drop its oldest, unread.
  virtual void EventDropped() = 0;
};

class H4Link {
 public:
  // Starts the reader on `port`. On failure returns nullptr with *error set
  // (the port is let go), having said why on standard error.
  static std::unique_ptr<H4Link> Start(std::unique_ptr<BytePort> port, std::unique_ptr<LinkObserver> observer,
                                       DWORD* error);

  H4Link(const H4Link&) = delete;
  H4Link& operator=(const H4Link&) = delete;
  // Closes the link as Close() does.
  ~H4Link();

  // Writes the command indicator and the packet, whole. Returns a Win32 code.
  DWORD SendCommand(std::span<const uint8_t> packet);

  // Places the oldest event held, cut to `out`, waiting up to `timeout_ms`
  // for one; *placed is 0 when none came in time. Whatever had reached the
  // port when the wait ends is looked at before it says so (a 0 ms read
  // takes what the port holds at that moment). Once the line has gone, the
  // events held still come first, then its error. Returns a Win32 code:
  // ERROR_OPERATION_ABORTED when the link was closed meanwhile.
  DWORD ReadEvent(std::span<uint8_t> out, uint32_t timeout_ms, size_t* placed);

  // Lets what was written leave (BytePort::LetOutputLeave), stops the reader,
  // then lets the port go. Says on standard error how many events were
  // dropped unread, if any. Returns the port's code for its output. Later
  // calls do nothing.
  DWORD Close();

  // Whether the reader has stopped because the line went away.
  bool LineGone();

 private:
  H4Link(std::unique_ptr<BytePort> port, std::unique_ptr<LinkObserver> observer, int wake_read, int wake_write);

  // The reader's side.
  void ReadLoop();
  DWORD ReadAvailable(size_t* total);
  void TakePacket(uint8_t indicator, std::span<const uint8_t> packet);
  // Has the reader read what the port holds now; the lock is held.
  void CatchUpWithReader(std::unique_lock<std::mutex>& lock);
  void WakeReader();
  bool StartReader();
  void StopReader();
  void ReportDroppedEvents();

  std::mutex write_mutex_;  // a command being written, against Close
  std::unique_ptr<BytePort> port_;  // null once closed
  std::unique_ptr<LinkObserver> observer_;  // called with mutex_ held
  int wake_read_;  // the reader's wake-up: readable when it has something to do
  int wake_write_;

  H4Reassembler reassembler_;  // the reader's alone

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  EventQueue events_;
  bool reader_running_ = false;
  bool stopping_ = false;  // Close is stopping the reader: requests end
  DWORD line_error_ = ERROR_SUCCESS;  // why the reader stopped on its own
  // Catch-ups asked of the reader, and the last one it has made.
  uint64_t catch_ups_asked_ = 0;
  uint64_t catch_ups_made_ = 0;

  std::thread reader_;
};

}  // namespace driver

#endif
