// IO driver library: the device's hardware base MAC address, LEDs, buttons and ports.
//
// On a PC the drivers are state files under the device root (platform/host/iof_*.cpp).
// Every call returns 0 on success unless it says otherwise.
#pragma once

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

#ifdef __cplusplus
}
#endif
