#pragma once

// Opening the camera for one command: the simulated camera when asked for, the
// process's USB layer otherwise; and turning a failed connection into a message that
// tells the user what to check.

#include <memory>
#include <string>
#include <vector>

#include <nuvik/LowLevelDriver.h>
#include <vantor/UsbTransport.h>

#include "Arguments.h"

namespace NuvikCli {

class CameraSession {
 public:
  // Chooses the USB layer; talks to no camera yet.
  explicit CameraSession(bool simulate);
  ~CameraSession();

  TarvisUSBInterface::UsbTransport& Transport() { return *transport_; }
  Nuvik::LowLevelDriver& Driver() { return *driver_; }

  // Connects to the chosen camera (the first by default). Throws CameraError saying
  // why when it cannot: none found (with the likely causes), no such camera, or busy.
  void Connect(const CameraChoice& choice = {});
  // The cameras present, identified by model and firmware where they are free. Throws
  // CameraError when there is none.
  std::vector<Nuvik::CameraListing> List();

 private:
  std::unique_ptr<TarvisUSBInterface::UsbTransport> ownedTransport_;  // the simulated camera
  TarvisUSBInterface::UsbTransport* transport_ = nullptr;
  // Declared after the layer it borrows, so it is destroyed first.
  std::unique_ptr<Nuvik::LowLevelDriver> driver_;
};

// The message for a choice that names no camera present.
std::string NoSuchCameraMessage(const CameraChoice& choice);

// "No camera found." and, for a real USB layer, what usually causes it.
std::string NoCameraMessage(TarvisUSBInterface::UsbTransport& transport);

// The converter gain and offset that Connect programs for this model.
struct ConverterDefaults {
  int32_t Gain;
  int32_t Offset;
};
ConverterDefaults DefaultConverter(const std::string& description);

}  // namespace NuvikCli
