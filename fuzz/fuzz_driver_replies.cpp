// The system against a driver whose every answer comes from the fuzz input:
// success or failure, any bytes-returned count, any event bytes. The run must
// end, stay within its buffers, and detach what it attached.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bringup/download.h"
#include "bringup/reset.h"
#include "bringup/sequence.h"
#include "platform/posix/seams.h"
#include "transport/client.h"

namespace {

// Twelve hours of virtual time: far beyond any bounded run.
constexpr uint64_t kRunLimitMicros = 12ull * 3600 * 1000 * 1000;

// A cursor over the fuzz bytes, shared by pointer, so every answer starts where the last one
// stopped. Past the end, Next gives 0 and used stays put.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t used = 0;
  bool Empty() const { return used >= size; }
  uint8_t Next() { return used < size ? data[used++] : 0; }
};

class HostileFile final : public platform::DeviceFile {
 public:
  HostileFile(Input* input, platform::VirtualClock* clock) : input_(input), clock_(clock) {}
  DWORD Control(DWORD code, const void* in, DWORD in_size, void*, DWORD out_size, DWORD* returned) override {
    if (code == IOCTL_GET_HCI_EVENT && in_size == sizeof(EventRequest)) {
      EventRequest request;
      std::memcpy(&request, in, sizeof(request));
      // The low bit of one input byte chooses between no wait and the full timeout: 2000 ms sleeps
      // 0 or 2,000,000 microseconds.
      clock_->SleepMicros(static_cast<uint64_t>(request.timeout_ms) * 1000 * (input_->Next() & 1));
    }
    // Once the input has run out each call fails, so a retry loop cannot be fed successes forever.
    if (input_->Empty()) return ERROR_GEN_FAILURE;
    const uint8_t verdict = input_->Next();
    // Verdicts 0x00 to 0x1F, 32 of the 256, report a lost device. The others succeed with a count
    // of 0 to 255 from the next byte, which may exceed out_size.
    if (verdict < 0x20) return ERROR_DEVICE_NOT_CONNECTED;
    *returned = input_->Next();
    (void)out_size;
    return ERROR_SUCCESS;
  }
  // The reply bytes, served through the output buffer.
  Input* input_;
  platform::VirtualClock* clock_;
};

class HostileDevice final : public platform::DeviceFile {
 public:
  explicit HostileDevice(Input* input, platform::VirtualClock* clock) : file_(input, clock), input_(input) {}
  DWORD Control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) override {
    const DWORD error = file_.Control(code, in, in_size, out, out_size, returned);
    auto* bytes = static_cast<uint8_t*>(out);
    // Fills the whole buffer whatever count was reported, with zeros once the input ends; a failed
    // call leaves the buffer untouched.
    for (DWORD i = 0; error == ERROR_SUCCESS && i < out_size; ++i) bytes[i] = input_->Next();
    return error;
  }

 private:
  HostileFile file_;
  Input* input_;
};

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::VirtualClock clock;
  platform::SetClock(&clock);
  platform::SetDebugOutputSink([](std::string_view) {});
  Input input{data, size};
  platform::RegisterDevice(QUENTRAL_DEVICE_NAME, [&input](DWORD, DWORD, DWORD*) {
    return std::make_unique<HostileDevice>(&input, &clock);
  });

  cfg = TransportConfig{};
  cfg.start_baud_rate = 57600;
  cfg.final_baud_rate = 921600;
  device_handle = OpenTransportDevice();
  const uint64_t start = clock.NowMicros();
  cfg.baud_rate = cfg.start_baud_rate;
  // RemoveTarget depends on the attach alone, so a failed reset or download still detaches.
  if (AddTarget(cfg, &target_id)) {
    if (ResetController()) DownloadConfigData();
    RemoveTarget(target_id);
  }
  // Runs for every input, even after a failed attach, and counts towards the time limit.
  VerifyLoaded();
  Check(clock.NowMicros() - start < kRunLimitMicros, "the run ends in bounded time");

  CloseHandle(device_handle);
  device_handle = INVALID_HANDLE_VALUE;
  // The registered factory refers to this call's input, so it has to go before input leaves scope.
  platform::UnregisterDevice(QUENTRAL_DEVICE_NAME);
  return 0;
}
