// The registry services over the machine hive: what the settings reading
// relies on of open, query and close.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "hive_files.h"

namespace {

using krt_test::MachineHiveFile;

// One value for each stored form the tests need: a four-byte number, a text and a single raw byte.
// "/tmp/dl.bin" has 11 characters and takes 12 bytes with its zero.
const char kHive[] =
    "Windows Registry Editor Version 5.00\n"
    "[HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\n"
    "\"BaudRate\"=dword:000e1000\n"
    "\"DownloadFileName\"=\"/tmp/dl.bin\"\n"
    "\"Short\"=hex:07\n";
const char kKey[] = "Software\\ZORVIAN\\BTConfig\\LocalDevice";
// Fills the buffer before each test; none of the stored values contains this byte, so a remaining
// 0xA5 shows a place no query wrote.
const BYTE kUntouched = 0xA5;

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body, and TearDown still runs.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key_), static_cast<LSTATUS>(ERROR_SUCCESS));
    std::memset(buffer_, kUntouched, sizeof(buffer_));
  }
  void TearDown() override {
    // A test that closes the key itself sets key_ to null first, so it is not closed twice.
    if (key_ != nullptr) {
      EXPECT_EQ(RegCloseKey(key_), static_cast<LSTATUS>(ERROR_SUCCESS));
    }
  }
  bool BufferUntouched() const {
    for (BYTE b : buffer_) {
      if (b != kUntouched) return false;
    }
    return true;
  }

  // Built before SetUp opens the key and destroyed after TearDown closes it.
  MachineHiveFile hive_{kHive};
  HKEY key_ = nullptr;
  BYTE buffer_[16];
};

TEST_F(Registry, QueryCopiesDataTypeAndStoredSize) {
  DWORD type = REG_NONE;
  DWORD size = sizeof(buffer_);
  ASSERT_EQ(RegQueryValueExA(key_, "DownloadFileName", nullptr, &type, buffer_, &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 12u) << "the text and its terminating zero";
  EXPECT_STREQ(reinterpret_cast<char*>(buffer_), "/tmp/dl.bin");
  // Index 12 is the first byte past the stored data.
  EXPECT_EQ(buffer_[12], kUntouched);

  // The query overwrites size with the stored length, so it is set again before each call. The
  // lower-case name also shows that value names ignore case.
  size = 4;
  ASSERT_EQ(RegQueryValueExA(key_, "baudrate", nullptr, nullptr, buffer_, &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(size, 4u);
  // Stored low byte first: 00 10 0e 00 gives 0x000e1000, which is 921600.
  EXPECT_EQ(buffer_[0] | buffer_[1] << 8 | buffer_[2] << 16 | buffer_[3] << 24, 921600);

  size = 4;
  // Relies on the query before it: the buffer still begins 00 10 0e 00, and the one stored byte
  // turns that into 07 10 0e 00.
  ASSERT_EQ(RegQueryValueExA(key_, "Short", nullptr, nullptr, buffer_, &size), static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer_[0], 7);
  EXPECT_EQ(buffer_[1], 0x10) << "only the stored byte is written";
}

TEST_F(Registry, MissingValueLeavesEverythingUntouched) {
  DWORD type = 99;
  DWORD size = sizeof(buffer_);
  EXPECT_EQ(RegQueryValueExA(key_, "PortNumber", nullptr, &type, buffer_, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(BufferUntouched());
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(size, sizeof(buffer_));
}

TEST_F(Registry, TooSmallBufferReportsTheNeededSize) {
  DWORD type = REG_NONE;
  // One byte short of the 12 needed. The call must still report type and size, so a caller can
  // retry with enough room.
  DWORD size = 11;
  EXPECT_EQ(RegQueryValueExA(key_, "DownloadFileName", nullptr, &type, buffer_, &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_TRUE(BufferUntouched());
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(type, REG_SZ);
}

TEST_F(Registry, NullDataIsASizeQuery) {
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key_, "DownloadFileName", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(size, 12u);
}

TEST_F(Registry, BadArgumentsAreRefused) {
  // Its value does not matter; a non-null reserved pointer is what gets refused.
  DWORD reserved = 0;
  DWORD size = sizeof(buffer_);
  EXPECT_EQ(RegQueryValueExA(key_, "BaudRate", &reserved, nullptr, buffer_, &size),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegQueryValueExA(key_, "BaudRate", nullptr, nullptr, buffer_, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, nullptr),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(BufferUntouched());
}

TEST_F(Registry, OpensRelativeToAnOpenedKeyWithoutRegardToCase) {
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\zorvian\\", 0, KEY_READ, &software),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  HKEY device = nullptr;
  ASSERT_EQ(RegOpenKeyExA(software, "btconfig\\LOCALDEVICE", 0, KEY_READ, &device),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(device, "BaudRate", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(size, 4u);

  // Starts non-null, so the check below shows that a failed open clears the result. The pointer is
  // never dereferenced here.
  HKEY missing = reinterpret_cast<HKEY>(&size);
  EXPECT_EQ(RegOpenKeyExA(software, "BTConfig\\Other", 0, KEY_READ, &missing),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(RegCloseKey(device), static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(RegCloseKey(software), static_cast<LSTATUS>(ERROR_SUCCESS));
}

TEST_F(Registry, ClosedAndForeignKeysAreInvalid) {
  HKEY key = key_;
  key_ = nullptr;
  ASSERT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  DWORD size = sizeof(buffer_);
  EXPECT_EQ(RegQueryValueExA(key, "BaudRate", nullptr, nullptr, buffer_, &size),
            static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  HKEY sub = nullptr;
  // With an empty path there is no subkey to miss, so the error has to come from the closed
  // handle.
  EXPECT_EQ(RegOpenKeyExA(key, "", 0, KEY_READ, &sub), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegCloseKey(nullptr), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(BufferUntouched());
}

// The run reads the file once: a change made during the run is not seen.
TEST_F(Registry, OpeningFromTheRootKeepsTheRunsReading) {
  std::FILE* out = std::fopen(hive_.path().c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // The new text drops DownloadFileName, so finding or missing that value tells which reading an
  // open used.
  std::fputs("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\ZORVIAN\\BTConfig\\LocalDevice]\n\"BaudRate\"=dword:1\n", out);
  std::fclose(out);

  HKEY again = nullptr;
  DWORD size = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &again), static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(RegQueryValueExA(again, "DownloadFileName", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  RegCloseKey(again);

  // key_ was opened from the earlier reading and TearDown expects to close it with success, so
  // open handles must outlast this call.
  platform::ForgetMachineHive();  // the next run
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &again), static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(RegQueryValueExA(again, "DownloadFileName", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(again);
}

TEST(RegistryWithoutFile, KeysAreAbsent) {
  // With no file to read, the open must fail just as it does for an absent key.
  krt_test::MachineHiveAt at(testing::TempDir() + "no-such-hive.reg");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key, nullptr);
}

}  // namespace
