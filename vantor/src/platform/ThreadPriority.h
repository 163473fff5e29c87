#pragma once

namespace TarvisUSBInterface {

// Raises the calling thread a little above the host's threads, so the host's work does
// not delay the draining of the bulk pipe. Best effort: without the privilege the
// thread keeps its priority. Never real-time: a readout must not be able to take a
// core away from the rest of the system. Called by the readout thread on itself.
void RaiseReadoutThreadPriority();

}  // namespace TarvisUSBInterface
