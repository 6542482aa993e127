/*
 * Checks that a generated download image is a run of write records at consecutive addresses closed
 * by one launch command, and that the record checksum covers the write parameters. The first test
 * walks an image record by record: a little-endian opcode, a length byte, then the parameters. The
 * checksum test uses hand-written bytes, so it does not rest on the generator.
 */
#include "emulator/download_image.h"

#include <gtest/gtest.h>

#include "bringup/download.h"
#include "emulator/controller.h"
#include "transport/hci.h"

namespace emulator {
namespace {

TEST(DownloadImage, IsWellFormedWriteRecordsThenOneLaunch) {
  for (size_t data_bytes : {size_t{0}, size_t{1}, kImageChunk, kImageChunk + 1, kDefaultImageDataBytes}) {
    const std::vector<uint8_t> image = MakeDownloadImage(data_bytes);
    // Fatal on failure, because the walk below trusts each length byte to find the next record.
    ASSERT_EQ(FindMalformedRecord(image.data(), static_cast<uint32_t>(image.size())), -1) << data_bytes;
    size_t data = 0;
    size_t offset = 0;
    uint32_t expected_address = kImageLoadAddress;
    // Comparing the low opcode byte is enough: a write starts with 0x4C, and the launch with 0x4E
    // ends the loop.
    for (; image[offset] == (HCI_OP_VS_WRITE_RAM & 0xFF); offset += HCI_COMMAND_HEADER_SIZE + image[offset + 2]) {
      const uint32_t address = image[offset + 3] | image[offset + 4] << 8 | image[offset + 5] << 16 |
                               static_cast<uint32_t>(image[offset + 6]) << 24;
      EXPECT_EQ(address, expected_address);
      // The length byte also counts the four address bytes, so one byte of data gives a length of
      // 5.
      const size_t chunk = image[offset + 2] - 4u;
      data += chunk;
      expected_address += static_cast<uint32_t>(chunk);
    }
    EXPECT_EQ(data, data_bytes);
    const std::vector<uint8_t> launch(image.begin() + static_cast<long>(offset), image.end());
    EXPECT_EQ(launch, (std::vector<uint8_t>{0x4E, 0xFC, 0x04, 0x00, 0x00, 0x08, 0x00}));
  }
}

TEST(DownloadImage, IsTheSameEveryTime) {
  EXPECT_EQ(MakeDownloadImage(3000), MakeDownloadImage(3000));
  // Three header bytes and four address bytes come first, so index 7 is the first data byte.
  const std::vector<uint8_t> image = MakeDownloadImage(kImageChunk);
  // Not a run of one value: the data varies.
  EXPECT_NE(image[7], image[8]);
}

// Only write records count, in their order; a record cut short by the end of
// the file counts with the bytes it has.
TEST(DownloadImage, WriteRecordChecksumCoversTheWriteParametersInOrder) {
  const std::vector<uint8_t> image = {0x4C, 0xFC, 0x02, 0xAA, 0xBB,  // write
                                      0x4E, 0xFC, 0x01, 0x11,        // launch
                                      0x4C, 0xFC, 0x01, 0xCC,        // write
                                      0x4C, 0xFC, 0x05, 0xDD};       // write, cut short
  uint64_t records = 0;
  // The launch parameter 0x11 is left out, and the last record adds only 0xDD although it declares
  // five bytes.
  EXPECT_EQ(WriteRecordChecksum(image, &records), Crc32(std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(records, 3u);
  // An empty image must also overwrite the count of 3 left by the call above.
  EXPECT_EQ(WriteRecordChecksum({}, &records), 0u);
  EXPECT_EQ(records, 0u);
}

}  // namespace
}  // namespace emulator
