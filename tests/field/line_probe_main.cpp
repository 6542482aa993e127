// krt_line_probe DEVICE RATE...: sets each rate on a serial port as the
// transport driver does (raw, 8N1, no flow control), reads back what the
// port took and prints it with the driver's verdict, one line a rate; first
// the port's modem lines. The field tests run it in the guest to show what a
// kernel driver makes of each rate.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/line_settings.h"

namespace {

const char* Verdict(driver::LineVerdict::Kind kind) {
  switch (kind) {
    case driver::LineVerdict::Kind::kTaken: return "taken";
    case driver::LineVerdict::Kind::kWarning: return "warning";
    case driver::LineVerdict::Kind::kRefused: return "refused";
  }
  return "?";
}

void PrintModemLines(const char* path, int fd) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    std::printf("krt-probe: %s has no modem lines (%s)\n", path, std::strerror(errno));
    return;
  }
  std::printf("krt-probe: %s modem lines: CTS %s, DSR %s, CD %s\n", path, (lines & TIOCM_CTS) ? "high" : "low",
              (lines & TIOCM_DSR) ? "high" : "low", (lines & TIOCM_CAR) ? "high" : "low");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: krt_line_probe DEVICE RATE...\n");
    return 2;
  }
  const char* path = argv[1];
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::printf("krt-probe: cannot open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  PrintModemLines(path, fd);
  for (int i = 2; i < argc; ++i) {
    driver::LineSettings asked;
    asked.rate = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
    driver::TakenLine taken;
    if (const int err = driver::ApplyLineSettings(fd, asked); err != 0) {
      std::printf("krt-probe: %s %u: cannot set: %s\n", path, asked.rate, std::strerror(err));
      continue;
    }
    if (const int err = driver::ReadTakenLine(fd, &taken); err != 0) {
      std::printf("krt-probe: %s %u: cannot read back: %s\n", path, asked.rate, std::strerror(err));
      continue;
    }
    const driver::LineVerdict verdict = driver::CheckTakenLine(path, asked, taken);
    std::string clock = "no clock told";
    if (taken.baud_base != 0) {
      char text[128];
      std::snprintf(text, sizeof(text), "baud_base %u / divisor %u = %.0f bit/s, %+.2f %%", taken.baud_base,
                    driver::DivisorOf(asked.rate, taken.baud_base), driver::DivisorRate(asked.rate, taken.baud_base),
                    driver::RateErrorPercent(asked.rate, taken.baud_base));
      clock = text;
    }
    std::printf("krt-probe: %s %u: reads back %u, %s: %s\n", path, asked.rate, taken.settings.rate, clock.c_str(),
                Verdict(verdict.kind));
  }
  close(fd);
  return 0;
}
