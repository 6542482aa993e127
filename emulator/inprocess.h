// The virtual controller in-process: a driver for the platform layer's device
// table that serves the transport driver's six requests from the model, on
// whatever clock is installed (the virtual one in tests).
#ifndef KRT_EMULATOR_INPROCESS_H
#define KRT_EMULATOR_INPROCESS_H

#include <memory>
#include <string>

#include "emulator/controller.h"
#include "platform/posix/seams.h"

namespace emulator {

// What the driver was asked to do, for assertions.
struct DriverCounts {
  int opens = 0;
  int attaches = 0;
  int detaches = 0;
  int begins = 0;
  int ends = 0;
  int events_dropped = 0;  // lost to a full target queue
};

class InProcessController {
 public:
  // Powers the controller on at the current clock's time.
  explicit InProcessController(ControllerSettings settings);
  ~InProcessController();
  InProcessController(const InProcessController&) = delete;
  InProcessController& operator=(const InProcessController&) = delete;

  // Serves "\\.\NAME" until this object goes away.
  void Register(const std::string& name);
  // A new handle on the driver, as CreateFileA gets it.
  std::unique_ptr<platform::DeviceFile> Open();

  Report report() const;
  DriverCounts counts() const;
  bool target_attached() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::string registered_name_;
};

}  // namespace emulator

#endif
