// The transport driver behind \\.\QUENTRAL on POSIX: the six requests of the
// driver contract, served over real serial ports.
#ifndef KRT_DRIVER_QUENTRAL_DEVICE_H
#define KRT_DRIVER_QUENTRAL_DEVICE_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/btsnoop.h"
#include "driver/port_map.h"
#include "platform/posix/seams.h"

namespace driver {

// One open handle on the device; its targets are closed with it. With a
// capture, the traffic of all its targets goes there, in order.
std::unique_ptr<platform::DeviceFile> OpenQuentralDevice(PortResolver resolver = ResolvePortFromHive,
                                                         std::unique_ptr<BtsnoopWriter> capture = nullptr);

}  // namespace driver

#endif
