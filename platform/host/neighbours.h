// The MAC address of a host on the LAN, from the neighbour table (/proc/net/arp): what the
// portal web server and the portal module know of a guest.
#pragma once

#include <string>
#include <string_view>

namespace host {

// The complete entry of `ip` on `device` in the text of /proc/net/arp: its MAC address
// ("aa:bb:cc:dd:ee:ff" as the table writes it), or "" when there is none.
std::string mac_in_arp_table(std::string_view table, const std::string &ip, const std::string &device);
// The same from this network's table.
std::string neighbour_mac(const std::string &ip, const std::string &device);

} // namespace host
