// The name a process runs under on the device: the first single-instance lock it took
// with ipc_lock_nowait() ("sentrad", "vek").  Only one process of the device holds a
// name at a time, so it can stand for the process wherever one of the device's peers
// must know it again after a restart (the bus's session at the broker).
#pragma once

#include <string>

namespace host {

// "" while the process holds no single-instance lock.
std::string instance_name();

} // namespace host
