// Who writes a copied table on this node: the process holding a single-instance lock
// (ipc_lock_nowait, an flock on the device's "/var/lock/<name>.lock").
#pragma once

#include <sys/types.h>

namespace meshagent {

// The process holding the lock `name`, from the kernel's lock table (so the probe never
// takes the lock itself); 0 when nobody holds it (or, rarely, when three reads of the
// table all missed its line).
pid_t lock_holder(const char *name);

} // namespace meshagent
