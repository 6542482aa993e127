/*
 * Runs the controller reset handshake and the check after loading against a scripted driver and a
 * test clock, so waits are compared to the exact millisecond. Each test scripts replies, queues
 * events or makes requests fail, calls ResetController or VerifyLoaded, then compares the result
 * with the trace, the recorded requests and the time passed. The reset tests start with the target
 * already attached; the VerifyLoaded tests leave the attach to the call itself.
 */
#include <algorithm>

#include "bringup/reset.h"
#include "tests/support/system_fixture.h"
#include "transport/client.h"
#include "transport/hci.h"

namespace krt_test {
namespace {

using ::testing::ElementsAreArray;

// Six bytes, the size the handshake's read asks for. The cases below change the third or the last
// byte, or cut the reply short, and each change makes it a wrong event.
const Bytes kResetOk = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const Bytes kUnrelated = {0x13, 0x05, 0x01, 0x00, 0x00, 0x01};

// The device open and cfg set for a link on COM3 at 115200, 8 data bits.
class LinkTest : public SystemTest {
 protected:
  void OpenLink(uint32_t final_rate) {
    OpenDevice();
    cfg.port_number = 3;
    cfg.byte_size = 8;
    cfg.baud_rate = 115200;
    cfg.final_baud_rate = final_rate;
  }
};

class ResetTest : public LinkTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    OpenLink(115200);
    // This attach is request 0 in the driver's record, which is why Requests() starts at index 1.
    ASSERT_EQ(AddTarget(cfg, &target_id), 1);
    ClearTrace();
  }
  // The times of the requests after the attach, relative to the first.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    const auto& r = driver().requests();
    for (size_t i = 1; i < r.size(); ++i) out.push_back(std::to_string(r[i].time_ms) + " " + Describe(r[i]));
    return out;
  }
};

struct HandshakeCase {
  const char* name;
  // An empty entry means no answer; the test loop leaves it out of the script.
  std::vector<Bytes> reply;   // the controller's answer to each reset
  std::vector<Bytes> stale;   // waiting before the handshake
  int expected;
  std::vector<std::string> trace;
  uint64_t elapsed_ms;
  int resets_sent;
};

// The first timeout line in each trace comes from the drain, whose last poll finds nothing. A
// failed run takes 3 * 2000 + 3 * 150 = 6450 ms: a full reply wait and a pause for each of three
// attempts. A wrong event that comes at once adds no time, as the wait after it is again 2000 ms.
TEST_F(ResetTest, Handshakes) {
  const std::string timeout = "GetHCIEvent: Timeout waiting for HCIEvent";
  const HandshakeCase cases[] = {
      {"expected reply", {kResetOk}, {}, 1,
       {timeout, "sent HCI_RESET #0", "read back HCI_RESET command complete event"}, 150, 1},
      {"wrong status is a wrong event",
       {{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x01}}, {}, 0,
       {timeout, "sent HCI_RESET #0", "wrong event 0e 04 01", timeout, "sent HCI_RESET #1", "wrong event 0e 04 01",
        timeout, "sent HCI_RESET #2", "wrong event 0e 04 01", timeout},
       3 * 2000 + 3 * 150, 3},
      {"wrong Num_HCI_Command_Packets",
       {{0x0E, 0x04, 0x02, 0x03, 0x0C, 0x00}}, {}, 0,
       {timeout, "sent HCI_RESET #0", "wrong event 0e 04 02", timeout, "sent HCI_RESET #1", "wrong event 0e 04 02",
        timeout, "sent HCI_RESET #2", "wrong event 0e 04 02", timeout},
       3 * 2000 + 3 * 150, 3},
      {"unrelated event first", {kUnrelated, kResetOk}, {}, 1,
       {timeout, "sent HCI_RESET #0", "wrong event 13 05 01", "read back HCI_RESET command complete event"}, 150, 1},
      {"a short reply never matches", {{0x0E, 0x04, 0x01}}, {}, 0,
       {timeout, "sent HCI_RESET #0", "wrong event 0e 04 01", timeout, "sent HCI_RESET #1", "wrong event 0e 04 01",
        timeout, "sent HCI_RESET #2", "wrong event 0e 04 01", timeout},
       3 * 2000 + 3 * 150, 3},
      {"stale events are drained, never compared", {{}}, {kResetOk, kUnrelated}, 0,
       {timeout, "sent HCI_RESET #0", timeout, "sent HCI_RESET #1", timeout, "sent HCI_RESET #2", timeout},
       3 * 2000 + 3 * 150, 3},
      {"silent controller", {{}}, {}, 0,
       {timeout, "sent HCI_RESET #0", timeout, "sent HCI_RESET #1", timeout, "sent HCI_RESET #2", timeout},
       3 * 2000 + 3 * 150, 3},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTrace();
    Reply reply;
    for (const Bytes& e : c.reply) {
      if (!e.empty()) reply.events.push_back(e);
    }
    driver().script().replies[HCI_OP_RESET] = reply;
    // Queued before the call, so the drain takes them. Even a correct reply among them must not
    // count as the answer to a reset not yet sent.
    for (const Bytes& e : c.stale) driver().QueueEvent(e);
    // The cases share one driver and one clock, so sends and time are measured as differences from
    // here.
    const size_t sends_before = driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND).size();
    const uint64_t start = clock_.NowMillis();
    EXPECT_EQ(ResetController(), c.expected);
    EXPECT_EQ(clock_.NowMillis() - start, c.elapsed_ms);
    EXPECT_THAT(trace(), ElementsAreArray(c.trace));
    EXPECT_EQ(driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND).size() - sends_before,
              static_cast<size_t>(c.resets_sent));
    // ResetController leaves the target attached whether it succeeds or fails.
    EXPECT_TRUE(driver().attached());
  }
}

// The drain polls with an 80-byte buffer and no wait until nothing is left; only then is the reset
// sent and its answer read with the 2000 ms wait.
TEST_F(ResetTest, TheRequestsOfASuccessfulHandshake) {
  driver().script().replies[HCI_OP_RESET] = Reply{{kResetOk}, 30};
  driver().QueueEvent(kUnrelated);
  ASSERT_EQ(ResetController(), 1);
  EXPECT_THAT(Requests(), ElementsAreArray({
                              "0 READ 80 0ms -> 13 05 01 00 00 01",
                              "0 READ 80 0ms -> none",
                              "0 SEND 03 0c 00",
                              "0 READ 6 2000ms -> 0e 04 01 03 0c 00",
                          }));
  EXPECT_EQ(clock_.NowMillis(), 30u + 150u);  // the reply time, then the pause
}

TEST_F(ResetTest, RefusedSendsAreCountedAsAttempts) {
  // Refuses the first three sends, one for each attempt.
  for (int i = 0; i < 3; ++i) driver().FailRequest(IOCTL_SEND_HCI_COMMAND, i, ERROR_GEN_FAILURE);
  EXPECT_EQ(ResetController(), 0);
  const char refused[] = "The driver refused HCI_Reset: error 31 (the device failed the request)";
  EXPECT_THAT(trace(), ElementsAreArray({"GetHCIEvent: Timeout waiting for HCIEvent", refused, "Failed to send HCI_Reset",
                                         refused, "Failed to send HCI_Reset", refused, "Failed to send HCI_Reset"}));
  // A refused send skips the reply wait, so each attempt costs only its 150 ms pause.
  EXPECT_EQ(clock_.NowMillis(), 3u * 150u);
  EXPECT_EQ(driver().RequestsWithCode(IOCTL_GET_HCI_EVENT).size(), 1u);  // the drain only
}

// Wrong events are not limited by number within an attempt: all twenty are read and traced, and
// the answer behind them still counts for the first send.
TEST_F(ResetTest, ABurstOfWrongEventsDoesNotCostTheAttempt) {
  // A controller fresh from power-on: twenty vendor events, then its answer.
  Reply burst;
  for (int i = 0; i < 20; ++i) burst.events.push_back({HCI_EV_VENDOR, 0x02, 0x01, static_cast<uint8_t>(i)});
  burst.events.push_back(kResetOk);
  driver().script().replies[HCI_OP_RESET] = burst;
  EXPECT_EQ(ResetController(), 1);
  EXPECT_EQ(driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND).size(), 1u) << "the first attempt wins";
  EXPECT_EQ(std::count(trace().begin(), trace().end(), "wrong event ff 02 01"), 20);
  EXPECT_EQ(trace().back(), "read back HCI_RESET command complete event");
}

TEST_F(ResetTest, AWrongEventLateInTheWaitStillGetsItsWholeFurtherWait) {
  // One event just before the first wait runs out, the answer 1999 ms later.
  driver().script().replies[HCI_OP_RESET] = Reply{};
  // Due at 1999 ms, so the drain at 0 ms does not see it. The read after it gets a new 2000 ms,
  // which reaches the answer at 3998 ms, just inside the 4000 ms ceiling.
  driver().QueueEvent(kUnrelated, 1999);
  driver().QueueEvent(kResetOk, 1999 + 1999);
  EXPECT_EQ(ResetController(), 1);
  EXPECT_EQ(driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND).size(), 1u);
  EXPECT_EQ(clock_.NowMillis(), 3998u + 150u);
}

TEST_F(ResetTest, AControllerThatNeverStopsTalkingEndsEachAttemptAtItsCeiling) {
  // A wrong event every 500 ms for a minute, never the answer.
  driver().script().replies[HCI_OP_RESET] = Reply{};
  ClearTrace();
  for (uint64_t at = 500; at <= 60000; at += 500) driver().QueueEvent(kUnrelated, at);
  EXPECT_EQ(ResetController(), 0);
  // Without the ceiling, each wrong event would start another wait and the first attempt would
  // last as long as the events do.
  EXPECT_EQ(clock_.NowMillis(), 3u * (RESET_ATTEMPT_CEILING_MS + 150u));
  EXPECT_EQ(driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND).size(), 3u);
  for (const Request& r : driver().RequestsWithCode(IOCTL_GET_HCI_EVENT)) {
    EXPECT_LE(r.TimeoutMs(), 2000u) << "no wait is longer than the reply wait";
  }
  // An attempt that ran out between two events says so; one that ran out in a
  // wait has the client's timeout line.
  EXPECT_EQ(std::count(trace().begin(), trace().end(), "No answer to HCI_RESET #0 within 4000 ms"), 1);
}

TEST_F(ResetTest, TheDrainIsBounded) {
  for (int i = 0; i < MAX_DRAINED_EVENTS + 10; ++i) driver().QueueEvent(kUnrelated);
  driver().script().replies[HCI_OP_RESET] = Reply{};
  EXPECT_EQ(ResetController(), 0);
  size_t drain_polls = 0;
  // The 80-byte buffer tells the drain's polls from the handshake's 6-byte reads.
  for (const Request& r : driver().RequestsWithCode(IOCTL_GET_HCI_EVENT)) drain_polls += r.out_size == 80;
  EXPECT_EQ(drain_polls, static_cast<size_t>(MAX_DRAINED_EVENTS));
  // What the drain left, the first attempt reads as wrong events; the next two time out.
  EXPECT_EQ(std::count(trace().begin(), trace().end(), "wrong event 13 05 01"), 10);
  EXPECT_EQ(driver().RequestsWithCode(IOCTL_SEND_HCI_COMMAND).size(), 3u);
}

// No attach here: VerifyLoaded makes its own. OpenLink leaves baud_rate at 115200, so the tests
// can see it change to the final rate.
class VerifyLoadedTest : public LinkTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    OpenLink(921600);
  }
};

TEST_F(VerifyLoadedTest, AnswersAtTheFinalRate) {
  driver().script().rate = 921600;
  EXPECT_EQ(VerifyLoaded(), 1);
  EXPECT_EQ(cfg.baud_rate, 921600u);
  EXPECT_EQ(trace().front(), "VerifyLoaded");
  EXPECT_EQ(trace()[1], "ChangeHostBaudRate - COM3 921600 8,N,1,No");
  EXPECT_EQ(driver().requests().back().code, static_cast<DWORD>(IOCTL_REMOVE_TARGET));
  EXPECT_FALSE(driver().attached());
}

TEST_F(VerifyLoadedTest, AFailedHandshakeStillDetaches) {
  // The controller stays at the old rate while the host moves to 921600, so the handshake fails.
  // The last request must still be the detach, and cfg keeps the new rate.
  driver().script().rate = 115200;
  EXPECT_EQ(VerifyLoaded(), 0);
  EXPECT_EQ(cfg.baud_rate, 921600u);
  EXPECT_EQ(driver().requests().back().code, static_cast<DWORD>(IOCTL_REMOVE_TARGET));
  EXPECT_FALSE(driver().attached());
}

TEST_F(VerifyLoadedTest, AFailedAttachSendsNoResetAndNoDetach) {
  driver().FailRequest(IOCTL_ADD_TARGET, 0, ERROR_GEN_FAILURE);
  EXPECT_EQ(VerifyLoaded(), 0);
  EXPECT_THAT(trace(), ElementsAreArray({"VerifyLoaded", "The driver refused the attach: error 31 (the device failed the request)",
                                         "Failed AddTarget - COM3 921600 8,N,1,No", "AddTarget failed"}));
  // The refused attach is the only request: with no target attached there is nothing to reset or
  // remove.
  EXPECT_EQ(driver().requests().size(), 1u);
  EXPECT_EQ(cfg.baud_rate, 921600u);
}

}  // namespace
}  // namespace krt_test
