// The simulator-only controls, forwarded to the simulated camera built into the library.

#include <simcam/Firmware.h>
#include <simcam/SimTransport.h>
#include <vantor/SimulatorControls.h>

namespace TarvisUSBInterface {

namespace {

// Any value other than Covered or FlatPanel, Sky included, reaches the final return and maps to
// the sky source.
SimulatedCamera::LightSource ToLightSource(SimulatedLight light) {
  switch (light) {
    case SimulatedLight::Covered:
      return SimulatedCamera::LightSource::Covered;
    case SimulatedLight::FlatPanel:
      return SimulatedCamera::LightSource::FlatPanel;
    case SimulatedLight::Sky:
      break;
  }
  return SimulatedCamera::LightSource::Sky;
}

}  // namespace

// Sets the light on every simulated firmware that SimFirmwares finds for devicePath. Returns false
// when it finds none, which leaves a transport with no simulated cameras unchanged.
bool SetSimulatedLight(UsbTransport& transport, SimulatedLight light, std::string_view devicePath) {
  const auto cameras = SimulatedCamera::SimFirmwares(transport, devicePath);
  for (const auto& firmware : cameras) {
    firmware->SetLightSource(ToLightSource(light));
  }
  return !cameras.empty();
}

// Read noise is reported only when the transport has at least one simulated camera.
// ReadNoiseElectrons is called on the class, so the value is the same for every camera.
std::optional<double> SimulatedReadNoise(UsbTransport& transport) {
  if (SimulatedCamera::SimFirmwares(transport).empty()) {
    return std::nullopt;
  }
  return SimulatedCamera::Firmware::ReadNoiseElectrons();
}

}  // namespace TarvisUSBInterface
