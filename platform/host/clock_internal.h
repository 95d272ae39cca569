// Clock readings for the host platform's own use.
#pragma once

#include <stdint.h>

namespace host {

// The shifted uptime in milliseconds, with the device's shift as last read (does not
// look at the shift file, so it costs one clock reading).  For throttles of the
// platform itself, such as the check of the log level file.
int64_t uptime_ms_cached();

// The device's uptime shift in seconds (the shift file, "/var/sim/clock"), looked at
// again when it may have changed.
int64_t device_uptime_shift();

} // namespace host
