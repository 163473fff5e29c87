#pragma once

// What a device instance keeps beyond the members of its published layout: its own
// readout record, and which camera it opened and how its last connection attempt
// ended. Reached through the pointer in the layout's reserved block.

#include <string>

#include <vantor/USBDeviceInstance.h>

#include "ReadoutState.h"

namespace TarvisUSBInterface {

struct InstanceRecord {
  ReadoutStateRecord Readout;
  // Host thread only.
  std::string DevicePath;  // of the open camera; empty when not connected
  ConnectResult LastConnect = ConnectResult::NotFound;
};

}  // namespace TarvisUSBInterface
