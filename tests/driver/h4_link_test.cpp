// The H4 link against a fake port: the test decides what the port holds and
// when poll() finds it readable, so the reader's timing is the test's.
#include "driver/h4_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/h4_bytes.h"
#include "transport/hci.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kPatience = milliseconds(5000);  // bounds every wait for the reader

const Bytes kResetCommand = {0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

Bytes H4Event(const Bytes& event) { return krt_test::H4(H4_EVENT, event); }

Bytes VendorEvent(uint8_t n) { return {HCI_EV_VENDOR, 1, n}; }

// What the link sees of a port. Bytes put in are held until the reader asks
// (ReadNow); poll() finds the port readable only once the test rings.
class FakePort final : public driver::BytePort {
 public:
  struct State {
    std::mutex mutex;
    Bytes held;  // on the port, not yet read
    bool hung_up = false;
    bool endless = false;  // gives a full read of events every time it is asked
    Bytes written;
    DWORD write_result = ERROR_SUCCESS;
    int outputs_let_leave = 0;
  };

  explicit FakePort(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (::pipe2(doorbell_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe2";
  }
  ~FakePort() override {
    ::close(doorbell_[0]);
    if (doorbell_[1] >= 0) ::close(doorbell_[1]);
  }

  // Wakes the reader's poll, as bytes or a hang-up arriving on a tty do.
  void Ring() {
    const uint8_t token = 1;
    EXPECT_EQ(::write(doorbell_[1], &token, 1), 1);
  }

  // poll() then says POLLHUP for ever, while ReadNow still gives no error.
  void HangUpSilently() {
    ::close(doorbell_[1]);
    doorbell_[1] = -1;
  }

  const std::string& name() const override { return name_; }
  int readable_fd() const override { return doorbell_[0]; }

  DWORD ReadNow(std::span<uint8_t> into, size_t* got) override {
    uint8_t tokens[64];
    while (::read(doorbell_[0], tokens, sizeof(tokens)) > 0) {
    }
    std::lock_guard lock(state_->mutex);
    if (state_->endless) {
      for (size_t i = 0; i + 3 <= into.size(); i += 3) std::copy_n(Bytes{H4_EVENT, HCI_EV_VENDOR, 0}.begin(), 3, &into[i]);
      *got = into.size() / 3 * 3;
      return ERROR_SUCCESS;
    }
    *got = std::min(into.size(), state_->held.size());
    std::copy_n(state_->held.begin(), *got, into.begin());
    state_->held.erase(state_->held.begin(), state_->held.begin() + static_cast<ptrdiff_t>(*got));
    return *got == 0 && state_->hung_up ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SUCCESS;
  }

  DWORD Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    if (state_->write_result == ERROR_SUCCESS) state_->written.insert(state_->written.end(), bytes.begin(), bytes.end());
    return state_->write_result;
  }

  DWORD LetOutputLeave() override {
    std::lock_guard lock(state_->mutex);
    ++state_->outputs_let_leave;
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<State> state_;
  int doorbell_[2] = {-1, -1};
  std::string name_ = "/dev/fake0";
};

// Keeps what the link tells, in the order it tells it.
class LogObserver final : public driver::LinkObserver {
 public:
  explicit LogObserver(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  void CommandStarted() override { log_->push_back("command started"); }
  void CommandEnded(std::span<const uint8_t> packet, bool whole) override {
    log_->push_back(std::string(whole ? "command sent " : "command cut short ") + std::to_string(packet.size()));
  }
  void Received(uint8_t indicator, std::span<const uint8_t> packet) override {
    log_->push_back("received " + std::to_string(indicator) + " " + std::to_string(packet.size()));
  }
  void EventDropped() override { log_->push_back("dropped"); }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

class H4LinkTest : public testing::Test {
 protected:
  void Start(bool observed = false) {
    auto port = std::make_unique<FakePort>(port_state_);
    port_ = port.get();
    std::unique_ptr<driver::LinkObserver> observer;
    if (observed) observer = std::make_unique<LogObserver>(log_);
    DWORD error = ERROR_SUCCESS;
    link_ = driver::H4Link::Start(std::move(port), std::move(observer), &error);
    ASSERT_NE(link_, nullptr) << error;
  }

  // Puts bytes on the port without waking the reader.
  void Hold(const Bytes& bytes) {
    std::lock_guard lock(port_state_->mutex);
    port_state_->held.insert(port_state_->held.end(), bytes.begin(), bytes.end());
  }

  DWORD Read(uint32_t timeout_ms, Bytes* event) {
    Bytes out(HCI_MAX_EVENT_PACKET);
    size_t placed = 0;
    const DWORD error = link_->ReadEvent(out, timeout_ms, &placed);
    out.resize(placed);
    *event = out;
    return error;
  }

  std::shared_ptr<FakePort::State> port_state_ = std::make_shared<FakePort::State>();
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  FakePort* port_ = nullptr;
  std::unique_ptr<driver::H4Link> link_;
};

// The reader has not been woken, so only the read's catch-up can find the event.
TEST_F(H4LinkTest, AZeroMillisecondReadTakesWhatIsOnThePortAtThatMoment) {
  Start();
  Bytes event;
  ASSERT_EQ(Read(0, &event), ERROR_SUCCESS);
  EXPECT_TRUE(event.empty());
  Hold(H4Event(kResetComplete));
  ASSERT_EQ(Read(0, &event), ERROR_SUCCESS);
  EXPECT_EQ(event, kResetComplete);
  ASSERT_EQ(Read(0, &event), ERROR_SUCCESS);
  EXPECT_TRUE(event.empty());
}

// The reader has stopped on the hang-up before anybody asks: what it had read
// still comes out, oldest first, and only then the line's error, every time.
TEST_F(H4LinkTest, HeldEventsComeOutBeforeTheHangUpsError) {
  Start();
  for (uint8_t n = 0; n < 3; ++n) Hold(H4Event(VendorEvent(n)));
  {
    std::lock_guard lock(port_state_->mutex);
    port_state_->hung_up = true;
  }
  port_->Ring();
  const auto give_up = steady_clock::now() + kPatience;
  while (!link_->LineGone() && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(link_->LineGone());
  Bytes event;
  for (uint8_t n = 0; n < 3; ++n) {
    ASSERT_EQ(Read(2000, &event), ERROR_SUCCESS) << "event " << int(n);
    EXPECT_EQ(event, VendorEvent(n));
  }
  EXPECT_EQ(Read(2000, &event), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Read(0, &event), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(H4LinkTest, ARingingPortIsReadWithoutAnybodyAsking) {
  Start(true);
  Hold(H4Event(kResetComplete));
  port_->Ring();
  const auto give_up = steady_clock::now() + kPatience;
  for (;;) {
    {
      std::lock_guard lock(port_state_->mutex);
      if (port_state_->held.empty()) break;
    }
    ASSERT_LT(steady_clock::now(), give_up) << "the reader never read the port";
    std::this_thread::sleep_for(milliseconds(1));
  }
  Bytes event;
  ASSERT_EQ(Read(0, &event), ERROR_SUCCESS);
  EXPECT_EQ(event, kResetComplete);
}

// A line that never falls silent: the read's catch-up takes one bounded pass,
// not the whole stream, so a 0 ms read still ends.
TEST_F(H4LinkTest, ACatchUpEndsOnALineThatNeverFallsSilent) {
  Start();
  {
    std::lock_guard lock(port_state_->mutex);
    port_state_->endless = true;
  }
  std::atomic<bool> returned{false};
  std::thread reading([&] {
    Bytes event;
    EXPECT_EQ(Read(0, &event), ERROR_SUCCESS);
    returned = true;
  });
  const auto give_up = steady_clock::now() + kPatience;
  while (!returned && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(returned) << "the 0 ms read was still catching up after " << kPatience.count() << " ms";
  {
    std::lock_guard lock(port_state_->mutex);
    port_state_->endless = false;
  }
  reading.join();
}

// A port whose poll says it has gone, yet whose reads give neither bytes nor
// an error: the line has gone, and a waiting read says so at once.
TEST_F(H4LinkTest, APortThatHangsUpWithoutAnErrorEndsTheLine) {
  Start();
  port_->HangUpSilently();
  Bytes event;
  EXPECT_EQ(Read(3000, &event), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(H4LinkTest, ACommandGoesOutWithItsIndicator) {
  Start();
  ASSERT_EQ(link_->SendCommand(kResetCommand), ERROR_SUCCESS);
  EXPECT_EQ(port_state_->written, (Bytes{H4_COMMAND, 0x03, 0x0C, 0x00}));
  const Bytes too_long(HCI_MAX_COMMAND_PACKET + 1, 0);
  EXPECT_EQ(link_->SendCommand(too_long), ERROR_INVALID_PARAMETER);
}

// An answer that reached the port before the next command is told before it,
// even though the reader was not woken for it.
TEST_F(H4LinkTest, WhatCameBeforeACommandIsToldBeforeIt) {
  Start(true);
  Hold(H4Event(kResetComplete));
  ASSERT_EQ(link_->SendCommand(kResetCommand), ERROR_SUCCESS);
  {
    std::lock_guard lock(port_state_->mutex);
    port_state_->write_result = ERROR_SEM_TIMEOUT;
  }
  EXPECT_EQ(link_->SendCommand(kResetCommand), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(*log_, (std::vector<std::string>{"received 4 6", "command started", "command sent 3", "command started",
                                             "command cut short 3"}));
}

// Each packet is told before a request can take its event, so that a capture
// has it ahead of the command that the taker sends next.
TEST_F(H4LinkTest, AnEventIsToldBeforeARequestCanTakeIt) {
  Start(true);
  Hold(H4Event(kResetComplete));
  Hold({H4_ACL, 0x01, 0x20, 0x01, 0x00, 0x04});
  port_->Ring();
  Bytes event;
  ASSERT_EQ(Read(2000, &event), ERROR_SUCCESS);
  ASSERT_EQ(event, kResetComplete);
  ASSERT_FALSE(log_->empty());
  EXPECT_EQ(log_->front(), "received 4 6");
}

TEST_F(H4LinkTest, CloseLetsTheOutputLeaveEndsAWaitingReadAndSaysWhatWasDropped) {
  Start(true);
  for (size_t n = 0; n < driver::EventQueue::kCapacity + 2; ++n) Hold(H4Event(VendorEvent(uint8_t(n))));
  Bytes event;
  ASSERT_EQ(Read(0, &event), ERROR_SUCCESS);  // the catch-up reads them all; the oldest two went
  EXPECT_EQ(event, VendorEvent(2));
  EXPECT_EQ(std::count(log_->begin(), log_->end(), "dropped"), 2);
  DWORD ended = ERROR_SUCCESS;
  std::thread waiting([&] {
    Bytes rest;
    for (ended = ERROR_SUCCESS; ended == ERROR_SUCCESS;) ended = Read(60000, &rest);
  });
  std::this_thread::sleep_for(milliseconds(20));
  testing::internal::CaptureStderr();
  EXPECT_EQ(link_->Close(), ERROR_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QUENTRAL: /dev/fake0: 2 events were dropped unread, the oldest first (the queue holds 1024)\n");
  waiting.join();
  EXPECT_EQ(ended, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(port_state_->outputs_let_leave, 1);
  EXPECT_EQ(link_->SendCommand(kResetCommand), ERROR_INVALID_HANDLE);
  EXPECT_EQ(link_->Close(), ERROR_SUCCESS);
  EXPECT_EQ(port_state_->outputs_let_leave, 1);
}

}  // namespace
