// The portal module's nftables table "ip portal", in the network namespace the module
// runs in, programmed through libnftables in this process (a user's authorisation and
// withdrawal through set_link.h): one batch (one transaction) per change, so a change is
// whole or not at all.
//
// The table (made on load, deleted on unload):
//   sets    users (authorised), temp (temporary passes), temp_mac (temporary passes of
//           MAC addresses), white_ip, white_mac, white_url (the addresses the URL white
//           list resolved to)
//   chains  hold (filter hook forward) with from_guest and to_guest: while the portal is
//           enabled, what a guest (a host on GUEST_IF) sends through the device passes
//           only from an authorised or temporary address or MAC, a white-listed address or MAC,
//           or to a white-listed URL address, and what comes back to a guest only to
//           those; everything else of a guest is dropped, open connections included
//           (every packet is checked).  Traffic from an authorised user renews its
//           element's time-out (aging).  An authorised address passes only with its one
//           MAC: bound (sets bound, "ipv4_addr . ether_addr", and bound_ip) to the
//           neighbour entry it had when it was authorised, or, without one (a guest that
//           roams in from another node), to the first MAC seen sending from it; another
//           host that takes the address is held unless it takes the MAC too.
//   chain   intercept, nat hook prerouting: while enabled, a new connection of a guest
//           that does not pass, to an address that is not the device's own, is sent to
//           the redirect entries' portal address: TCP 80 to its port 80 (the portal web
//           server), TCP 443 to the entry's "RedirectPort" (sentrad's redirect server).
// The device itself (DNS, DHCP, the portal's pages, the redirect ports) is never held.
//
// The device guard, while the portal is enabled and content.guard is on:
//   chain   guard_in, filter hook input: what a guest-side host (anything arriving on
//           GUEST_IF) sends to the device passes only to DHCP, and, on an address of
//           GUEST_IF itself (never the WAN, backhaul or loopback ones), to DNS, the
//           portal web server (80, API_PORT), the HTTPS page server (443), the redirect
//           entries' ports and as ICMP echo; or as a reply to what the device opened.
//           Authorised guests included.  From WAN_IF only replies pass (a router
//           answers nothing unsolicited there); from BACKHAUL_IF replies and the mesh's
//           broker listener (MESH_BROKER_PORT).
//   in hold nothing passes from a guest to the backhaul, from the backhaul through the
//           device, or from the WAN to a guest but replies.
// Table "ip6 portal" (same batches), while the portal is enabled: IPv6 forwarded from or
// to GUEST_IF is dropped, guard or not (the portal knows IPv4 users only, so IPv6 must not
// go around it); with the guard, IPv6 to the device passes only as neighbour discovery,
// ICMPv6 echo from a guest, or as a reply.  Link-local IPv6 between hosts of the LAN is
// bridged and never reaches these hooks.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <cjson/cJSON.h>

#include "devsim/portalmod/content.h"
#include "devsim/portalmod/set_link.h"
#include "devsim/shared/nft_session.h"

namespace portalmod {

constexpr const char *GUEST_IF = "br0";
constexpr const char *WAN_IF = "wan0";
constexpr const char *BACKHAUL_IF = "mesh0";
constexpr int API_PORT = 8443;          // the portal web server's HTTPS (captive-portal API)
constexpr int MESH_BROKER_PORT = 8883;  // the broker's backhaul listener
constexpr const char *TABLE = "ip portal";
constexpr const char *TABLE6 = "ip6 portal";
constexpr size_t USERS_MAX = 65536; // the size of each user set

class nft_table {
public:
    nft_table() = default;
    nft_table(const nft_table &) = delete;
    nft_table &operator=(const nft_table &) = delete;

    // Makes the table, empty, in this process's network namespace.  False, with the
    // reason in `why`, when nftables cannot be used here.  A table that a module removed
    // with the portal on left behind keeps holding the guests (held()).
    bool open(std::string *why);
    bool active() const { return nft_.active(); }
    // The module is removed (rmmod).  With the portal off no rule of it is left.  With the
    // portal on (or still held) every guest stays held, as by an enabled module without
    // users (white lists, redirect entries and the guard as they were), until a module
    // loaded after it switches the portal on or off: a reload never lets a guest through.
    void unload(const portal_content &content);
    // The module is stopped for good (the device or the service stops): no rule is left.
    void remove();
    // While held, rebuilds keep the guests held as if the portal were on.
    bool held() const { return held_; }
    // The portal was switched on or off: the hold ends with the next rebuild.
    void switched() { held_ = false; }

    // Each change is one batch; false (with nft's message in last_error()) when it was
    // refused, and then nothing of it took effect.
    bool rebuild(const portal_content &content);
    // `content` is what the module held before: a user it does not hold has no element.
    // `ip` may be a MAC address (canonical_mac) for a temporary pass.  An authorised user
    // (not a temporary pass) is bound to `mac` ("": to the first MAC seen sending from
    // its address).
    bool add_user(const portal_content &content, const std::string &ip, bool temp, const std::string &mac);
    bool del_user(const std::string &ip);
    bool clear_users();
    // Removes the bindings of every address but those of `users`.
    bool unbind_all_but(const std::unordered_set<std::string> &users);
    // Adds one entry to white_ip, white_mac or white_url; sets one of them to `entries`.
    bool add_white(const char *set, const std::string &entry);
    bool set_white(const char *set, const std::vector<std::string> &entries);

    // The values a set holds now, as nft prints them (the user sets' addresses in their
    // dotted form).
    bool elements(const char *set, std::unordered_set<std::string> &out);
    // The table as nftables lists it (its JSON form), or null.
    cJSON *list();

    const std::string &last_error() const { return error_; }

private:
    // The batch that makes the table anew for `content`.
    std::string table_text(const portal_content &content);
    bool run(const std::string &commands);
    bool run_json(const std::string &command, std::string &out);
    // Adds to `changes` what removes the binding of `address` (network byte order).
    bool unbind(uint32_t address, std::vector<element_change> &changes);

    devsim::nft_session nft_;
    set_link users_link_; // users and temp, element by element
    std::string error_;
    bool held_ = false;
};

} // namespace portalmod
