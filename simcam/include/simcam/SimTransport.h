#pragma once

// The simulated cameras as a USB layer: each camera is one device with one interface
// (a control pipe, a bulk IN pipe 0x81 and a bulk OUT pipe 0x02) talking to its own
// Firmware model in the same process. Honours per-pipe time-outs like a real layer.
// A camera is opened by one handle at a time: a second open is refused as Busy, as
// the platform refuses a device another program holds.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <simcam/Firmware.h>
#include <vantor/UsbTransport.h>

namespace SimulatedCamera {

// Device path of the first camera; camera i is "sim:i vantor-simulated-camera".
inline constexpr const char* SimDevicePath = "sim:0 vantor-simulated-camera";
std::string SimDevicePathOf(std::size_t camera);

// Creates a layer over `firmware`, which the layer shares.
std::unique_ptr<TarvisUSBInterface::UsbTransport> CreateSimTransport(std::shared_ptr<Firmware> firmware);
// Creates a layer presenting every camera of `cameras` (at least one), enumerated in
// that order.
std::unique_ptr<TarvisUSBInterface::UsbTransport> CreateSimTransport(
    std::vector<std::shared_ptr<Firmware>> cameras);

// Test hook: device and interface handles of a layer made by CreateSimTransport that
// are still open; 0 for any other layer.
std::size_t SimOpenHandleCount(const TarvisUSBInterface::UsbTransport& transport);

// The simulated cameras of a layer made by CreateSimTransport: the one at `devicePath`,
// or every one when it is empty. Empty for any other layer or an unknown path.
std::vector<std::shared_ptr<Firmware>> SimFirmwares(TarvisUSBInterface::UsbTransport& transport,
                                                    std::string_view devicePath = {});

}  // namespace SimulatedCamera
