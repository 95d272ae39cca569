// MAC address texts and arithmetic, interface addresses.
#include "platform/util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include "platform/host/host_text.h"

namespace {

struct ifaddrs_free {
    void operator()(struct ifaddrs *list) const { freeifaddrs(list); }
};

} // namespace

// Exactly six pairs of hex digits (either case) separated by ':' or by '-' (one kind
// throughout), nothing before or after.  `mac` is written only for a valid text.
extern "C" int mac_str_to_bin(const char *text, unsigned char mac[6])
{
    if (!text || !mac || strlen(text) != 17)
        return 0;
    const char sep = text[2];
    if (sep != ':' && sep != '-')
        return 0;
    unsigned char bytes[6];
    for (int i = 0; i < 6; i++) {
        const char *p = text + i * 3;
        int hi = host::hex_digit(p[0]), lo = host::hex_digit(p[1]);
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != sep))
            return 0;
        bytes[i] = (unsigned char)(hi * 16 + lo);
    }
    memcpy(mac, bytes, sizeof(bytes));
    return 1;
}

// "AA:BB:CC:DD:EE:FF"; null (and an empty text where there is room) when `size` is
// below 18.
extern "C" char *mac_bin_to_str(const unsigned char mac[6], char *text, size_t size)
{
    if (!text || size == 0)
        return nullptr;
    text[0] = '\0';
    if (!mac || size < 18)
        return nullptr;
    snprintf(text, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// The bytes 0..index are one big-endian number; it grows by one and the bytes after
// `index` stay.  All 0xFF wraps to all zero, like any fixed-width counter.  An index
// outside 0..5 changes nothing.
extern "C" void ifaddrs_mac_increase(unsigned char mac[6], int index)
{
    if (!mac || index < 0 || index > 5)
        return;
    for (int i = index; i >= 0; i--) {
        if (++mac[i] != 0)
            return;
    }
}

// The first IPv4 address of `ifname` (an alias label such as "br0:pt" names its own
// addresses), in network byte order; 0 when there is none.
extern "C" uint32_t ifaddrs_get_interface_addr(const char *ifname)
{
    if (!ifname)
        return 0;
    struct ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return 0;
    std::unique_ptr<struct ifaddrs, ifaddrs_free> list(raw);
    for (struct ifaddrs *ifa = raw; ifa; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && ifa->ifa_name && strcmp(ifa->ifa_name, ifname) == 0) {
            struct sockaddr_in sin;
            memcpy(&sin, ifa->ifa_addr, sizeof(sin));
            return sin.sin_addr.s_addr;
        }
    }
    return 0;
}
