// A synthetic download file of our own making: write records of
// deterministic pseudo-random data, then one launch record.
#ifndef KRT_EMULATOR_DOWNLOAD_IMAGE_H
#define KRT_EMULATOR_DOWNLOAD_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emulator {

constexpr size_t kDefaultImageDataBytes = 16 * 1024;
constexpr uint32_t kImageLoadAddress = 0x00080000;
// Each write record: a 4-byte address, then up to this many data bytes.
constexpr size_t kImageChunk = 250;

// `data_bytes` of image data in write records, then the launch record.
std::vector<uint8_t> MakeDownloadImage(size_t data_bytes);

// The CRC-32 over the parameters of the image's write records, in order, as
// the controller collects it; `records` gets their number.
uint32_t WriteRecordChecksum(std::span<const uint8_t> image, uint64_t* records);

}  // namespace emulator

#endif
