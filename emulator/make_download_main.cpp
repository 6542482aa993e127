// KRT61xMakeDownload OUT [--size BYTES] [--print-checksum]: writes a synthetic
// download file; with --print-checksum it also prints what a controller that
// receives every write record in order reports for it.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/download_image.h"

namespace {

constexpr int kUsageExit = 2;
constexpr int kFailureExit = 1;
constexpr char kUsage[] = "usage: KRT61xMakeDownload OUT [--size BYTES] [--print-checksum]\n";

// Accepts a decimal number that fills the whole text: "4096" passes, while "4k", an empty text or
// a number too big for size_t fails. After "4k" *size already holds 4, so the caller must not use
// it on failure.
bool ParseSize(const char* text, size_t* size) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *size);
  return ec == std::errc() && ptr == end && end != text;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = emulator::kDefaultImageDataBytes;
  const char* out_path = nullptr;
  bool print_checksum = false;
  for (int i = 1; i < argc; ++i) {
    // A "--size" at the very end has no value to take; it falls through to the last branch and
    // prints the usage.
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (!ParseSize(argv[++i], &size)) {
        std::fprintf(stderr, "KRT61xMakeDownload: bad size %s\n%s", argv[i], kUsage);
        return kUsageExit;
      }
    } else if (std::strcmp(argv[i], "--print-checksum") == 0) {
      print_checksum = true;
    } else if (out_path == nullptr && argv[i][0] != '-') {
      // Only the first argument without a leading dash becomes the path; a second one ends in the
      // usage message.
      out_path = argv[i];
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return kUsageExit;
    }
  }
  if (out_path == nullptr) {
    std::fprintf(stderr, "%s", kUsage);
    return kUsageExit;
  }
  const std::vector<uint8_t> image = emulator::MakeDownloadImage(size);
  FILE* file = std::fopen(out_path, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "KRT61xMakeDownload: cannot write %s\n", out_path);
    return kFailureExit;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
  // Buffered bytes may fail to reach the disk only at the close, so its result counts too. fclose
  // stands first in the condition so that it runs even after a short write.
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "KRT61xMakeDownload: cannot write %s\n", out_path);
    return kFailureExit;
  }
  // Printed only once the file is completely written and closed, so a checksum on stdout means
  // that the file exists.
  if (print_checksum) {
    uint64_t records = 0;
    const uint32_t checksum = emulator::WriteRecordChecksum(image, &records);
    // The report's own key names and formats.
    std::printf("write_records %llu\nimage_checksum %08x\n", static_cast<unsigned long long>(records),
                static_cast<unsigned>(checksum));
  }
  return 0;
}
