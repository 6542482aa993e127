// The capture as an observer of the link, fed by hand: what it writes, in
// which order, with which stamps.
#include "driver/link_capture.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "driver/btsnoop_format.h"
#include "tests/support/btsnoop_reader.h"
#include "tests/support/h4_bytes.h"
#include "transport/hci.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kResetCommand = {0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const Bytes kVendorEvent = {HCI_EV_VENDOR, 1, 7};
constexpr uint64_t kStart = 1700000000000000ULL;  // on the Unix scale

using krt_test::H4;

class LinkCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krt61xinit-link-capture-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    int err = 0;
    // Each reading of the clock is one millisecond later than the one before.
    writer_ = driver::BtsnoopWriter::Create((dir_ / "c.btsnoop").string(), &err, [this] { return now_ += 1000; });
    ASSERT_NE(writer_, nullptr) << std::strerror(err);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<krt_test::BtsnoopRecord> Records() {
    writer_.reset();
    return krt_test::ReadBtsnoopFile((dir_ / "c.btsnoop").string()).records;
  }

  uint64_t now_ = kStart;
  std::filesystem::path dir_;
  std::unique_ptr<driver::BtsnoopWriter> writer_;
};

// Stamped on the Unix clock the writer reads; btsnoop counts from year 0.
uint64_t Stamp(uint64_t millis_after_start) { return kStart + millis_after_start * 1000 + btsnoop::kUnixEpochMicros; }

TEST_F(LinkCaptureTest, WhatComesInWhileACommandGoesOutIsRecordedAfterItWithItsOwnTime) {
  driver::LinkCapture capture(*writer_);
  capture.Received(H4_EVENT, kVendorEvent);  // ms 1
  capture.CommandStarted();                  // ms 2
  capture.Received(H4_EVENT, kResetComplete);  // ms 3, held
  capture.CommandEnded(kResetCommand, true);
  capture.Received(H4_EVENT, kVendorEvent);  // ms 4
  const std::vector<krt_test::BtsnoopRecord> records = Records();
  ASSERT_EQ(records.size(), 4u);
  const Bytes expected[] = {H4(H4_EVENT, kVendorEvent), H4(H4_COMMAND, kResetCommand), H4(H4_EVENT, kResetComplete),
                            H4(H4_EVENT, kVendorEvent)};
  const uint64_t stamps[] = {Stamp(1), Stamp(2), Stamp(3), Stamp(4)};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].data, expected[i]) << "record " << i;
    EXPECT_EQ(records[i].timestamp, stamps[i]) << "record " << i;
  }
}

TEST_F(LinkCaptureTest, ACommandCutShortIsNotRecordedButWhatCameMeanwhileIs) {
  driver::LinkCapture capture(*writer_);
  capture.CommandStarted();
  capture.Received(H4_EVENT, kResetComplete);
  capture.CommandEnded(kResetCommand, false);
  const std::vector<krt_test::BtsnoopRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data, H4(H4_EVENT, kResetComplete));
}

TEST_F(LinkCaptureTest, ADroppedEventCountsInTheRecordsThatFollow) {
  driver::LinkCapture capture(*writer_);
  capture.Received(H4_EVENT, kVendorEvent);
  capture.EventDropped();
  capture.Received(H4_EVENT, kVendorEvent);
  const std::vector<krt_test::BtsnoopRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].drops, 0u);
  EXPECT_EQ(records[1].drops, 1u);
}

// A wall clock set back during the run: the records keep their order in time.
TEST_F(LinkCaptureTest, AClockSetBackNeverStampsARecordBeforeTheOneBeforeIt) {
  driver::LinkCapture capture(*writer_);
  capture.Received(H4_EVENT, kVendorEvent);  // ms 1
  now_ -= 10000;                              // ten milliseconds back
  capture.Received(H4_EVENT, kVendorEvent);
  const std::vector<krt_test::BtsnoopRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].timestamp, records[0].timestamp);
}

}  // namespace
