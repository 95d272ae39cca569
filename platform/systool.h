// System tools: the product's software version, and the restore and reboot operations.
//
// On the device these restore the factory configuration or restart the device.  The host
// platform never restores or reboots the PC: it appends one line "<date time> <operation>"
// to the device file "/var/systool.log" and returns, so a test can see what was asked.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies the software version text into `buffer` (at most `size` bytes, always
// terminated).  Returns 0, or -1 when there is no buffer.  On a PC the version is the
// first line of the device file "/etc/version", else "1.0.0-host".
int get_prod_version(char *buffer, size_t size);

// Restores the factory configuration and reboots.
int systool_restore_reboot(void);
// Reboots the device.
int systool_reboot(void);
// Restores the configuration database, and the pictures of the web pages, to the
// factory state (after a new base MAC address).
int systool_restore_db(void);
int systool_restore_pic(void);

#ifdef __cplusplus
}
#endif
