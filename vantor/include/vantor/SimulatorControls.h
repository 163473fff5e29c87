#pragma once

// Controls of the simulated camera that no real camera has. A host that knows it runs
// on the simulated camera (VANTOR_USB=sim, or a layer from CreateUsbTransport("sim"))
// uses them to make darks, bias frames and flats that look like a real camera's. None
// of them sends anything over the camera's wire; on any other USB layer they do
// nothing.

#include <optional>
#include <string_view>

#include <vantor/Export.h>
#include <vantor/UsbTransport.h>

namespace TarvisUSBInterface {

// What falls on the simulated camera's sensor.
enum class SimulatedLight {
  Sky,        // the star field (the default)
  Covered,    // no light: dark and bias frames
  FlatPanel,  // a flat-field panel: even light with vignetting and dust shadows
};

// Sets the light of the simulated camera at `devicePath` behind `transport`, or of
// every simulated camera behind it when the path is empty; exposures started from then
// on see it. Non-blocking; any thread. Returns false, changing nothing, when
// `transport` is not a simulated-camera layer made by this library or has no camera at
// `devicePath`.
VANTOR_API bool SetSimulatedLight(UsbTransport& transport, SimulatedLight light,
                                  std::string_view devicePath = {});

// The simulated sensor's read noise in electrons per read, the same at every binning
// (binning sums charge before the one read); nullopt when `transport` is not a
// simulated-camera layer made by this library.
VANTOR_API std::optional<double> SimulatedReadNoise(UsbTransport& transport);

}  // namespace TarvisUSBInterface
