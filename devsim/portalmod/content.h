// What the portal module holds: everything the documents set, in the canonical forms of
// entries.h.  The module keeps it, nftables is made to match it (nft_table.h).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace portalmod {

// One redirect entry ("RedirectPort", "Interface", "Ip", "Url").
struct redirect_entry {
    int port = 0;
    std::string ifname, ip, url;
};

struct portal_content {
    bool enabled = false, ap_auth = false;
    // The device guard (nft_table.h): on unless the module's option "guard=0" turns it
    // off (etc/modprobe.d/portal.conf, read when the module is loaded).
    bool guard = true;
    long long expire_time = 0, aging_time = 0; // "ExpireTime", "AgingTime", in seconds
    // address -> temporary pass; a temporary pass may be given to a MAC address too
    // (canonical_mac), an authorisation only to an IPv4 address
    std::unordered_map<std::string, bool> users;
    std::vector<std::string> white_ip, white_mac, white_url; // in the order added
    std::vector<std::string> url_addresses; // what the URL white list resolved to
    std::vector<redirect_entry> redirects;
};

} // namespace portalmod
