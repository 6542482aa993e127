// Puts the transport driver into the program's device table before main runs.
// The run opens the device once: its capture file is made then, afresh.
#include "driver/capture_setting.h"
#include "driver/quentral_device.h"
#include "transport/driver_contract.h"

namespace {

struct QuentralRegistrar {
  QuentralRegistrar() {
    platform::RegisterDevice(QUENTRAL_DEVICE_NAME, [](DWORD, DWORD, DWORD*) {
      return driver::OpenQuentralDevice(driver::ResolvePortFromHive, driver::OpenRunCapture());
    });
  }
};

const QuentralRegistrar registrar;

}  // namespace
