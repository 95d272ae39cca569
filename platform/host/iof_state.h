// Where the host IO driver keeps its state: files under the device root, shared by the
// library (iof_gpio.cpp, iof_port.cpp, iof_mount.cpp) and devsim/iofctl.
//
//   /var/iof/gpio/<id>/<attribute>  one decimal number and a line end per attribute:
//                                   "shared_timer", "start", "action", "freq", "signal",
//                                   "pid" (written by the GPIO calls)
//   /var/iof/gpio/<id>/refuse       present: every GPIO call on the item fails
//   /var/iof/gpio.log               every GPIO call in order, "<call> <id> <value>\n"
//   /var/iof/mac/0                  the hardware base MAC address (iof_mac.cpp)
//   /var/iof/port/<id>/class        "wan" or "lan" (else the port is of neither class)
//   /var/iof/port/<id>/status       "link=<n> speed=<n> duplex=<n>\n" (absent: the
//                                   status cannot be read)
//   /proc/mounts                    the mount table, one "device mount-point type ..."
//                                   line per mount
//   /sys/bus/usb/devices/<bus>-1/idVendor, idProduct   USB identifiers, hex text
//   /sys/devices/virtual/misc/nbx_gpio/gpio_base/reset_btn/act_time
//                                   the button driver's action time, laid out by the
//                                   first GPIO call with the driver's default
#pragma once

#include <string>

#include "platform/iof.h"

#define IOF_GPIO_DIR "/var/iof/gpio"
#define IOF_GPIO_LOG "/var/iof/gpio.log"
#define IOF_PORT_DIR "/var/iof/port"
#define IOF_MOUNTS "/proc/mounts"
#define IOF_USB_DEVICES "/sys/bus/usb/devices"
#define IOF_RESET_BUTTON_DIR "/sys/devices/virtual/misc/nbx_gpio/gpio_base/reset_btn"
#define IOF_RESET_BUTTON_DEFAULT_ACT_TIME "3"

enum { IOF_ID_MAX = 999 }; // item and port numbers are 0 .. IOF_ID_MAX

// The GPIO attributes in the order iofctl shows them.
extern const char *const iof_gpio_attributes[6];

namespace host {

// The device path of a port's class or status file ("" for a bad port number).
std::string iof_port_file(int id, const char *name);

// The text of a status file, and back; false for a text that is not one.
std::string iof_port_status_text(const iof_port_status_t &status);
bool iof_port_status_parse(const std::string &text, iof_port_status_t *status);

} // namespace host
