// The fast path of the users' sets: element changes sent to nf_tables by netlink as one
// batch (devsim/shared/nf_batch.h).  libnftables parses a command text and reads the
// ruleset back before every change, about 100 us a call; a user's authorisation needs
// neither.  The same link reads a user set back (the aging poll), in a few milliseconds
// for 10,000 elements where libnftables' listing takes fifty.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "devsim/shared/nf_batch.h"

namespace portalmod {

struct element_change {
    bool add;            // add, else delete
    const char *set;     // a set of the module's table
    uint32_t address;    // IPv4 address, network byte order
    uint64_t timeout_ms; // 0: none (adds only)
    // With a MAC, the element is the pair "address . mac" of a set of that type.
    bool has_mac = false;
    std::array<uint8_t, 6> mac = {};
};

// An element of a set of "ipv4_addr . ether_addr".
struct address_mac {
    uint32_t address; // network byte order
    std::array<uint8_t, 6> mac;
};

class set_link {
public:
    // Opens the netfilter netlink socket of this network namespace; false with the
    // reason in `why`.
    bool open(std::string *why) { return link_.open(why); }
    // Applies the changes, in order, as one transaction; false with the kernel's reason
    // in `error` (then none of them took effect).
    bool apply(const std::vector<element_change> &changes, std::string *error);
    // The addresses (network byte order) a set holds now; false with the reason.
    bool addresses(const char *set, std::vector<uint32_t> &out, std::string *error);
    // The pairs a set of "ipv4_addr . ether_addr" holds now; false with the reason.
    bool pairs(const char *set, std::vector<address_mac> &out, std::string *error);

private:
    bool dump(const char *set, std::vector<std::vector<uint8_t>> &keys, std::string *error);

    devsim::nf_link link_;
};

} // namespace portalmod
