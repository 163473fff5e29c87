/*
 * Copies a device instance's readout settings from another record and gives out the record that an
 * instance owns. CopySettings copies each window field and overscan switch on its own, with
 * relaxed loads and stores, so a thread reading during the copy may see some fields old and some
 * new.
 */
#include "ReadoutState.h"

#include "InstanceRecord.h"

namespace TarvisUSBInterface {

void ReadoutStateRecord::CopySettings(const ReadoutStateRecord& other) {
  RoiX.store(other.RoiX.load(std::memory_order_relaxed), std::memory_order_relaxed);
  RoiY.store(other.RoiY.load(std::memory_order_relaxed), std::memory_order_relaxed);
  RoiWidth.store(other.RoiWidth.load(std::memory_order_relaxed), std::memory_order_relaxed);
  RoiHeight.store(other.RoiHeight.load(std::memory_order_relaxed), std::memory_order_relaxed);
  UseVerticalOverscan.store(other.UseVerticalOverscan.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
  UseHorizontalOverscan.store(other.UseHorizontalOverscan.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
  SpareOverscanSwitch.store(other.SpareOverscanSwitch.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
  // OverscanActive is copied along with the switches, so this record also takes over the other's
  // view of whether its geometry includes the overscan areas.
  OverscanActive.store(other.OverscanActive.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Goes through device.Record with no check, so it needs an instance whose record exists.
ReadoutStateRecord& ReadoutState(USBDeviceInstance& device) {
  return device.Record->Readout;
}

}  // namespace TarvisUSBInterface
