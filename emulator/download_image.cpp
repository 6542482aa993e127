/*
 * Builds a download as back-to-back HCI commands without H4 indicators, and checksums such an
 * image. Both directions share one layout: a little-endian 2-byte opcode, a length byte, then the
 * parameters. The data generator restarts from a fixed seed on each call, so equal sizes give
 * identical images.
 */
#include "emulator/download_image.h"

#include <algorithm>

#include "emulator/controller.h"
#include "emulator/pseudo_random.h"
#include "transport/hci.h"

namespace emulator {
namespace {

constexpr size_t kAddressSize = 4;
constexpr uint32_t kDataSeed = 0x6D2B79F5u;
static_assert(kAddressSize + kImageChunk <= HCI_MAX_PARAMETER_LENGTH, "a write record fits one command");

void AppendLittleEndian32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void AppendHeader(std::vector<uint8_t>& out, uint16_t opcode, size_t parameter_length) {
  out.push_back(static_cast<uint8_t>(opcode & 0xFF));
  out.push_back(static_cast<uint8_t>(opcode >> 8));
  // The length has a single byte; a full write record needs 4 + 250 = 254, which fits.
  out.push_back(static_cast<uint8_t>(parameter_length));
}

}  // namespace

std::vector<uint8_t> MakeDownloadImage(size_t data_bytes) {
  std::vector<uint8_t> out;
  uint32_t state = kDataSeed;
  uint32_t address = kImageLoadAddress;
  // 600 data bytes become records of 250, 250 and 100 at offsets 0, 250 and 500; zero bytes leave
  // only the launch record.
  for (size_t left = data_bytes; left > 0;) {
    const size_t chunk = std::min(left, kImageChunk);
    AppendHeader(out, HCI_OP_VS_WRITE_RAM, kAddressSize + chunk);
    AppendLittleEndian32(out, address);
    for (size_t i = 0; i < chunk; ++i) {
      out.push_back(static_cast<uint8_t>(NextPseudoRandom(state) >> 24));
    }
    address += static_cast<uint32_t>(chunk);
    left -= chunk;
  }
  AppendHeader(out, HCI_OP_VS_LAUNCH_RAM, kAddressSize);
  AppendLittleEndian32(out, kImageLoadAddress);
  return out;
}

uint32_t WriteRecordChecksum(std::span<const uint8_t> image, uint64_t* records) {
  uint32_t crc = 0;
  *records = 0;
  for (size_t offset = 0; offset + HCI_COMMAND_HEADER_SIZE <= image.size();) {
    const uint16_t opcode = static_cast<uint16_t>(image[offset] | image[offset + 1] << 8);
    // A record cut short by the image's end counts with the bytes it has, keeping subspan in
    // range.
    const size_t length = std::min<size_t>(image[offset + 2], image.size() - offset - HCI_COMMAND_HEADER_SIZE);
    if (opcode == HCI_OP_VS_WRITE_RAM) {
      crc = Crc32(image.subspan(offset + HCI_COMMAND_HEADER_SIZE, length), crc);
      ++*records;
    }
    offset += HCI_COMMAND_HEADER_SIZE + length;
  }
  return crc;
}

}  // namespace emulator
