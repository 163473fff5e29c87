// Construction, connection, camera state and the capability record.

#include <nuvik/LowLevelDriver.h>
#include <vantor/USBDeviceInstance.h>

#include "FirmwareVersion.h"
#include "Messages.h"

namespace Nuvik {

using TarvisUSBInterface::ADCConfig;
using TarvisUSBInterface::USBDeviceInstance;

LowLevelDriver::LowLevelDriver() : Device(std::make_unique<USBDeviceInstance>()) {}

LowLevelDriver::LowLevelDriver(TarvisUSBInterface::UsbTransport& transport)
    : Device(std::make_unique<USBDeviceInstance>(transport)) {}

// The device instance's destructor joins a running readout thread and closes the
// connection, so nothing outlives the driver.
LowLevelDriver::~LowLevelDriver() = default;

namespace {

// The camera reports its model as one byte, read as signed. Unknown codes are driven
// as the Sonda monochrome camera, the most common of the family.
std::unique_ptr<CameraSpecs> SpecsForModel(char code) {
  switch (static_cast<int8_t>(code)) {
    case 1:
      return std::make_unique<DeepSkyMono>();
    case 2:
      return std::make_unique<DeepSkyColor>();
    case 101:
      return std::make_unique<SondaMono>();
    case 102:
      return std::make_unique<SondaColor>();
    default:
      return std::make_unique<SondaMono>();
  }
}

// The message a failed Connect(index) or Connect(path) throws.
const char* ConnectMessage(ConnectResult result) {
  switch (result) {
    case ConnectResult::Busy:
      return Messages::CameraBusy;
    case ConnectResult::AccessDenied:
      return Messages::CameraAccessDenied;
    case ConnectResult::Failed:
      return Messages::CameraDidNotAnswer;
    case ConnectResult::Connected:
    case ConnectResult::NotFound:
      break;
  }
  return Messages::CameraNotFound;
}

}  // namespace

// Failures are reported only through IsConnected (and GetConnectResult) afterwards.
void LowLevelDriver::Connect() {
  Outcome = static_cast<ConnectResult>(Device->FindAndConnect(TarvisUSBInterface::OSR_DEVICE_INTERFACE)
                                           ? TarvisUSBInterface::ConnectResult::Connected
                                           : Device->GetConnectResult());
  if (Outcome == ConnectResult::Connected) {
    FinishConnect();
  }
}

void LowLevelDriver::Connect(int32_t index) {
  const bool connected = index >= 0 && Device->ConnectByIndex(TarvisUSBInterface::OSR_DEVICE_INTERFACE,
                                                              static_cast<uint32_t>(index));
  Outcome = index < 0 ? ConnectResult::NotFound : static_cast<ConnectResult>(Device->GetConnectResult());
  ThrowUnlessConnected(connected);
}

void LowLevelDriver::Connect(const std::string& path) {
  const bool connected = Device->ConnectByPath(TarvisUSBInterface::OSR_DEVICE_INTERFACE, path);
  Outcome = static_cast<ConnectResult>(Device->GetConnectResult());
  ThrowUnlessConnected(connected);
}

void LowLevelDriver::ThrowUnlessConnected(bool connected) {
  if (connected && FinishConnect()) {
    return;
  }
  // Whatever a failed attempt opened is of no use, and would keep the camera from
  // another host.
  Device->Disconnect();
  throw DriverException(ConnectMessage(Outcome));
}

// After the device connected: read the model, choose its record and program the
// converter defaults. False, with the camera closed and the earlier record kept, when
// the model cannot be read.
bool LowLevelDriver::FinishConnect() {
  char model = 0;
  if (!Device->GetModel(&model)) {
    // Without a model the record cannot be chosen; leave everything as it was.
    Device->Disconnect();
    Outcome = ConnectResult::Failed;
    return false;
  }
  Specs = SpecsForModel(model);

  ADCConfig config{};
  config.Gain = static_cast<uint8_t>(Specs->DefaultGain);
  config.Offset = static_cast<uint8_t>(Specs->DefaultOffset);
  config.PgaScale = 2;
  Device->SetADCGain(config);

  Width = Specs->CameraXSize;
  Height = Specs->CameraYSize;
  // Give the device the full-frame window now, so that an exposure started before any
  // subframe or binning call reads a defined window.
  UpdateROI();
  return true;
}

ConnectResult LowLevelDriver::GetConnectResult() {
  return Outcome;
}

std::string LowLevelDriver::GetDevicePath() {
  return Device->GetDevicePath();
}

std::vector<CameraListing> LowLevelDriver::ListCameras(bool identify) {
  return ListCameras(TarvisUSBInterface::DefaultUsbTransport(), identify);
}

std::vector<CameraListing> LowLevelDriver::ListCameras(TarvisUSBInterface::UsbTransport& transport,
                                                       bool identify) {
  USBDeviceInstance probe(transport);
  std::vector<std::string> paths;
  probe.ListDevices(TarvisUSBInterface::OSR_DEVICE_INTERFACE, &paths);
  std::vector<CameraListing> cameras;
  for (size_t i = 0; i < paths.size(); ++i) {
    CameraListing camera;
    camera.Index = static_cast<int32_t>(i);
    camera.Path = paths[i];
    if (identify) {
      // Besides the connection, only the model and firmware queries reach the camera.
      if (probe.ConnectByPath(TarvisUSBInterface::OSR_DEVICE_INTERFACE, paths[i])) {
        char model = 0;
        char firmware = 0;
        if (probe.GetModel(&model)) {
          camera.Description = SpecsForModel(model)->Description;
        }
        if (probe.GetFirmware(&firmware)) {
          camera.Firmware = FirmwareVersionText(firmware);
        }
      }
      camera.Busy = probe.GetConnectResult() == TarvisUSBInterface::ConnectResult::Busy;
      probe.Disconnect();
    }
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

bool LowLevelDriver::IsConnected() {
  return Device->IsConnected();
}

void LowLevelDriver::Disconnect() {
  Device->Disconnect();
}

CameraStates LowLevelDriver::GetCameraState() {
  uint8_t state = 0;
  Device->GetCameraState(&state);
  return static_cast<CameraStates>(state);
}

// No operation stores a message, so this always throws; kept for hosts that call it.
std::string LowLevelDriver::GetLastError() {
  if (LastError.empty()) {
    throw DriverException(Messages::NoErrorMessage);
  }
  return LastError;
}

const CameraSpecs& LowLevelDriver::RequireSpecs() const {
  if (!Specs) {
    throw DriverException(Messages::NoCameraModel);
  }
  return *Specs;
}

int32_t LowLevelDriver::GetCameraXSize() {
  return RequireSpecs().CameraXSize;
}
int32_t LowLevelDriver::GetCameraYSize() {
  return RequireSpecs().CameraYSize;
}
bool LowLevelDriver::CanAsymmetricBin() {
  return RequireSpecs().CanAsymmetricBin;
}
bool LowLevelDriver::CanGetCoolerPower() {
  return RequireSpecs().CanGetCoolerPower;
}
bool LowLevelDriver::CanSetTemperature() {
  return RequireSpecs().CanSetTemperature;
}
std::string LowLevelDriver::GetDescription() {
  return RequireSpecs().Description;
}
double LowLevelDriver::GetElectronsPerADU() {
  return RequireSpecs().ElectronsPerADU;
}
double LowLevelDriver::GetFullWellCapacity() {
  return RequireSpecs().FullWellCapacity;
}
bool LowLevelDriver::IsColor() {
  return RequireSpecs().IsColor;
}
int32_t LowLevelDriver::GetMaxADU() {
  return RequireSpecs().MaxADU;
}
int16_t LowLevelDriver::GetMaxBinX() {
  return RequireSpecs().MaxBinX;
}
int16_t LowLevelDriver::GetMaxBinY() {
  return RequireSpecs().MaxBinY;
}
float LowLevelDriver::GetPixelSizeX() {
  return RequireSpecs().PixelSizeX;
}
float LowLevelDriver::GetPixelSizeY() {
  return RequireSpecs().PixelSizeY;
}

}  // namespace Nuvik
