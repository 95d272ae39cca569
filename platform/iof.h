// IO driver library: the device's hardware base MAC address, GPIO items (LEDs,
// buttons), Ethernet port status and classes, and mount points.
//
// On a PC the drivers are state files under the device root (platform/host/iof_*.cpp;
// devsim/iofctl shows and changes the GPIO items, ports and mounts).  Every call returns
// 0 on success unless it says otherwise.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Hardware base MAC address (platform/host/iof_mac.cpp) -------------------------
//
// The address programmed into the hardware (6 bytes, most significant first).  On a PC
// it is the device file "/var/iof/mac/0" ("AA:BB:CC:DD:EE:FF" and a line end).  What
// the hardware reads back is that address, unless the device file
// "/var/iof/mac/0.readback" exists: then it is what that file holds (a test or tool
// writes another address there to play a faulty read-back, or no address to make the
// read fail).  iof_mac_addr_get fails (-1) when the file it reads holds no valid address
// (nothing programmed yet); iof_mac_addr_set fails (-1) when the file cannot be written.
int iof_mac_addr_set(const unsigned char mac[6]);
int iof_mac_addr_get(unsigned char mac[6]);
// ---- end of the hardware base MAC address ------------------------------------------

// ---- GPIO items, ports and mount points ------------------------------------------------
//
// A GPIO item is identified by a small number: the LEDs 0, 7 and 9, the reset button 32.
// Every call returns 0 on success, negative on failure.  The GPIO calls are
// async-signal-safe (a signal handler may blink the LEDs).

enum {
    IOF_GPIO_LED_ON = 0x10,  // iof_gpio_set action: LED on
    IOF_GPIO_LED_OFF = 0x11, // iof_gpio_set action: LED off
};

// Lets the LED `index` share the driver's blink timer (1) or not (0).
int iof_gpio_set_led_index_shared_timer(int index, int shared);
// Stops (0) or starts (1) the driver's handling of the item.
int iof_gpio_set_start(int id, int on);
// Applies an action code to the item (IOF_GPIO_LED_ON, IOF_GPIO_LED_OFF).
int iof_gpio_set(int index, int code);
// The item's frequency value.
int iof_gpio_set_freq(int id, int value);
// When the started item fires (a button is pressed), the driver sends signal `signal`
// to process `pid`.
int iof_gpio_set_signal(int id, int signal);
int iof_gpio_set_pid(int id, pid_t pid);

// Status of one Ethernet port, four 32-bit integers.
typedef struct iof_port_status {
    int32_t link;     // IOF_PORT_LINK_DOWN when the link is down
    int32_t speed;    // IOF_PORT_SPEED_*; other values: unknown speed
    int32_t duplex;   // IOF_PORT_DUPLEX_HALF, anything else full duplex
    int32_t reserved; // not used
} iof_port_status_t;

enum {
    IOF_PORT_LINK_UP = 1,
    IOF_PORT_LINK_DOWN = 2,
    IOF_PORT_SPEED_10M = 1,
    IOF_PORT_SPEED_100M = 2,
    IOF_PORT_SPEED_1000M = 3,
    IOF_PORT_DUPLEX_HALF = 1,
    IOF_PORT_DUPLEX_FULL = 2,
};

// Fills `status` with the state of port `id`; 0 on success, negative when the port's
// status cannot be read (`status` is then unchanged).
int iof_port_status_get(int id, iof_port_status_t *status);
// Non-zero when port `id` is a WAN port, respectively a LAN port.
int phyid_is_wan(int id);
int phyid_is_lan(int id);

// Non-zero when something is mounted on the mount point `path` (a device path).
int prod_check_mount_exist(const char *path);

// ---- end of GPIO items, ports and mount points -----------------------------------------

#ifdef __cplusplus
}
#endif
