// Where the device's files live.
//
// Every absolute path the daemons use ("/var/mem.db", "/etc/gpio_conf", "/webroot/...")
// goes through dev_path().  On the device it is the path itself.  On a PC the host
// platform reads the environment variable DEVICE_ROOT once and puts every path under
// it, so that all state of one simulated device lives in one folder.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// Writes the real location of `device_path` into `out` (at most `size` bytes, always
// terminated).  Returns 0, or -1 when the result does not fit or the input is not an
// absolute path.
int dev_path_into(const char *device_path, char *out, size_t size);

// The device root in use: "" on the device itself.
const char *dev_root(void);

#ifdef __cplusplus
}

// The same as a std::string ("" when the path cannot be mapped).
std::string dev_path(const char *device_path);
#endif
