/*
 * Finds a LAN host's MAC address by reading the kernel's ARP table as text and scanning it line by
 * line for a matching address and device. An unreadable table, no match and an unfinished entry
 * all give the same empty string.
 */
#include "platform/host/neighbours.h"

#include <fstream>
#include <sstream>

namespace host {

namespace {

constexpr unsigned ATF_COM = 0x02; // the entry is complete
constexpr size_t TABLE_MAX = 1024 * 1024;

bool mac_text_ok(const std::string &mac)
{
    if (mac.size() != 17 || mac == "00:00:00:00:00:00")
        return false;
    for (size_t i = 0; i < mac.size(); i++) {
        char c = mac[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // Indexes 2, 5, 8, 11 and 14 must hold colons, all others hex digits of either case.
        if (i % 3 == 2 ? c != ':' : !hex)
            return false;
    }
    return true;
}

} // namespace

std::string mac_in_arp_table(std::string_view table, const std::string &ip, const std::string &device)
{
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string address, hw_type, flags, mac, mask, dev;
        if (!(words >> address >> hw_type >> flags >> mac >> mask >> dev))
            continue;
        if (address != ip || dev != device)
            continue;
        // Base 16 accepts the "0x" prefix: "0x2" gives 2, which has the ATF_COM bit, while "0x0"
        // does not.
        unsigned long flag_bits = strtoul(flags.c_str(), nullptr, 16);
        // A matching but unusable entry does not end the search, so a later line can still answer.
        if ((flag_bits & ATF_COM) && mac_text_ok(mac))
            return mac;
    }
    return "";
}

std::string neighbour_mac(const std::string &ip, const std::string &device)
{
    std::ifstream in("/proc/net/arp");
    if (!in)
        return "";
    std::string table(TABLE_MAX, '\0');
    in.read(&table[0], (std::streamsize)table.size());
    // A short read is normal here, so gcount, not the stream state, gives the length.
    table.resize((size_t)in.gcount());
    return mac_in_arp_table(table, ip, device);
}

} // namespace host
