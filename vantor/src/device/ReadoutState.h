#pragma once

// The readout record of one device instance: the requested window as SetROI adjusted
// it, the overscan switches, and the buffers of the running readout. Each instance has
// its own (the camera driver's original layout kept one per process, which allowed one
// camera per process), so instances driving different cameras read out at the same
// time without sharing or waiting for buffers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <vantor/Export.h>

namespace TarvisUSBInterface {

class USBDeviceInstance;

struct ReadoutStateRecord {
  // Written by SetROI on the host thread; nothing reads them back but SetROI.
  std::atomic<uint32_t> RoiX{0}, RoiY{0}, RoiWidth{0}, RoiHeight{0};

  // Overscan switches from SetOverscanProperties. UseVerticalOverscan requests overscan
  // mode (through the four-argument SetROI) and turns the row correction on;
  // UseHorizontalOverscan and SpareOverscanSwitch are stored and change no image.
  std::atomic<bool> UseVerticalOverscan{false};
  std::atomic<bool> UseHorizontalOverscan{false};
  std::atomic<bool> SpareOverscanSwitch{false};
  // The current geometry includes the overscan areas, so the readout crops the frame
  // through the bias pass. Set by SetROI.
  std::atomic<bool> OverscanActive{false};

  // Held by a readout thread from its first allocation to its end; guards the buffers.
  std::mutex BufferLock;
  // Transfer buffers: live for one readout, released when it ends.
  std::unique_ptr<uint8_t[]> FirstFieldBuffer;
  uint32_t FirstFieldBytes = 0;
  std::unique_ptr<uint8_t[]> SecondFieldBuffer;
  uint32_t SecondFieldBytes = 0;
  // Per-row bias of the last overscan readout, RawHeight entries; kept until the next
  // readout replaces it.
  std::unique_ptr<float[]> RowBias;
  // Bias level the last finished image keeps from its overscan correction, NaN when it
  // was not corrected. Written by the readout thread before it publishes the image.
  std::atomic<float> OverscanBiasLevel{0.0f};

  // Takes over the window copy and the switches of `other` (copy assignment of an
  // instance); the buffers stay with the readout they belong to.
  void CopySettings(const ReadoutStateRecord& other);
};

// The record of `device`, zero when the instance is constructed. Exported (though not
// part of the public headers) so that white-box tests can inspect it.
VANTOR_API ReadoutStateRecord& ReadoutState(USBDeviceInstance& device);

}  // namespace TarvisUSBInterface
