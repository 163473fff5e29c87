#include <sys/resource.h>
#include <unistd.h>

#include "platform/ThreadPriority.h"

namespace TarvisUSBInterface {

// nice -2 for this thread only (Linux applies setpriority to a thread id): a "highest"
// priority within the normal scheduling class.
void RaiseReadoutThreadPriority() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -2);
}

}  // namespace TarvisUSBInterface
