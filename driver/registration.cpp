// Puts the transport driver into the program's device table before main runs.
#include "driver/quentral_device.h"
#include "transport/driver_contract.h"

namespace {

struct QuentralRegistrar {
  QuentralRegistrar() {
    platform::RegisterDevice(QUENTRAL_DEVICE_NAME, [](DWORD, DWORD, DWORD*) { return driver::OpenQuentralDevice(); });
  }
};

const QuentralRegistrar registrar;

}  // namespace
