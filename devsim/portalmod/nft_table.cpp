#include "devsim/portalmod/nft_table.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "devsim/portalmod/entries.h"

namespace portalmod {

namespace {

// Marks the connections of a white-listed MAC, whose replies carry no MAC to match.
constexpr const char *WHITE_MAC_MARK = "0x00010000";
constexpr const char *OTHER_MARKS = "0xfffeffff";
// An empty chain that marks a table a removed module left holding the guests.
constexpr const char *HELD_CHAIN = "held";

struct json_free {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_free>;

// nft's form of a time-out in seconds: days and seconds, which its parser takes for
// any int value.
std::string timeout_text(long long seconds)
{
    return " timeout " + std::to_string(seconds / 86400) + "d" + std::to_string(seconds % 86400) + "s";
}

// The time-out of a user's element: the aging time of an authorised user, the expire
// time of a temporary pass; none when that time is 0 or less.
std::string user_timeout(const portal_content &content, bool temp)
{
    long long seconds = temp ? content.expire_time : content.aging_time;
    return seconds > 0 ? timeout_text(seconds) : std::string();
}

std::string address_text(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr in = {address};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

std::string mac_text(const std::array<uint8_t, 6> &mac)
{
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

bool mac_bytes(const std::string &text, std::array<uint8_t, 6> &mac)
{
    unsigned b[6];
    char end = 0;
    if (text.size() != 17 ||
        sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6)
        return false;
    for (size_t i = 0; i < mac.size(); i++)
        mac[i] = (uint8_t)b[i];
    return true;
}

std::string element(const std::string &set, const std::string &value, const std::string &extra = "")
{
    return "add element " + std::string(TABLE) + " " + set + " { " + value + extra + " }\n";
}

std::string set_elements(const std::string &set, const std::vector<std::string> &entries)
{
    std::string text;
    for (const std::string &entry : entries)
        text += element(set, entry);
    return text;
}

// A MAC keeps the text it was given in its element's comment (nft prints it in lower case).
std::string mac_element(const std::string &mac, const char *set = "white_mac", const std::string &extra = "")
{
    return element(set, mac, extra + " comment \"" + mac + "\"");
}

// The element of a user: an IPv4 address in users or temp, a MAC address (a temporary
// pass) in temp_mac.
bool is_mac_user(const std::string &address) { return address.find(':') != std::string::npos; }

std::string user_element(const portal_content &content, const std::string &address, bool temp)
{
    if (is_mac_user(address))
        return mac_element(address, "temp_mac", user_timeout(content, true));
    return element(temp ? "temp" : "users", address, user_timeout(content, temp));
}

std::string rule(const char *chain, const std::string &body, const char *table = TABLE)
{
    return "add rule " + std::string(table) + " " + chain + " " + body + "\n";
}

std::string chain(const char *name, const char *hook = nullptr, const char *table = TABLE)
{
    return "add chain " + std::string(table) + " " + name + (hook ? std::string(" { ") + hook + " }" : "") + "\n";
}

std::string quoted(const char *name) { return std::string("\"") + name + "\""; }

// The TCP ports of the device a guest may reach: the portal web server, the HTTPS page
// server and the redirect entries' ports.
std::string guest_tcp_ports(const portal_content &content)
{
    std::vector<int> ports = {53, 80, 443, API_PORT};
    for (const redirect_entry &entry : content.redirects)
        if (std::find(ports.begin(), ports.end(), entry.port) == ports.end())
            ports.push_back(entry.port);
    std::string text;
    for (int port : ports)
        text += (text.empty() ? "" : ", ") + std::to_string(port);
    return "{ " + text + " }";
}

// What reaches the device itself from each side (nft_table.h).
std::string guard_chains(const portal_content &content)
{
    std::string text = chain("lan_in") + chain("wan_in") + chain("backhaul_in");
    text += rule("lan_in", "ct direction reply accept");
    text += rule("lan_in", "udp dport 67 accept");
    // Only the addresses of the LAN bridge itself: not the WAN, backhaul or loopback ones.
    text += rule("lan_in", "fib daddr . iif type != local drop");
    text += rule("lan_in", "udp dport 53 accept");
    text += rule("lan_in", "tcp dport " + guest_tcp_ports(content) + " accept");
    text += rule("lan_in", "icmp type echo-request accept");
    text += rule("lan_in", "drop");
    text += rule("wan_in", "ct direction reply accept");
    text += rule("wan_in", "drop");
    text += rule("backhaul_in", "ct direction reply accept");
    text += rule("backhaul_in", "tcp dport " + std::to_string(MESH_BROKER_PORT) + " accept");
    text += rule("backhaul_in", "drop");
    text += chain("guard_in", "type filter hook input priority filter; policy accept;");
    text += rule("guard_in", "iifname " + quoted(GUEST_IF) + " jump lan_in");
    text += rule("guard_in", "iifname " + quoted(WAN_IF) + " jump wan_in");
    text += rule("guard_in", "iifname " + quoted(BACKHAUL_IF) + " jump backhaul_in");
    return text;
}

// The hold chain's first rules under the guard: nothing between the guests and the
// backhaul, nothing through the device from the backhaul, and from the WAN to a guest
// only replies.
std::string guard_forward()
{
    std::string text = rule("hold", "iifname " + quoted(GUEST_IF) + " oifname " + quoted(BACKHAUL_IF) + " drop");
    text += rule("hold", "iifname " + quoted(BACKHAUL_IF) + " drop");
    text += rule("hold", "iifname " + quoted(WAN_IF) + " oifname " + quoted(GUEST_IF) + " ct direction original drop");
    return text;
}

// The table "ip6 portal" (nft_table.h), made anew.
std::string ipv6_table(const portal_content &content, bool on)
{
    std::string t = TABLE6;
    std::string text = "add table " + t + "\ndelete table " + t + "\nadd table " + t + "\n";
    if (!on)
        return text;
    text += chain("hold", "type filter hook forward priority -10; policy accept;", TABLE6);
    text += rule("hold", "iifname " + quoted(GUEST_IF) + " drop", TABLE6);
    text += rule("hold", "oifname " + quoted(GUEST_IF) + " drop", TABLE6);
    if (!content.guard)
        return text;
    const char *nd = "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, nd-router-advert } accept";
    text += chain("guard_in", "type filter hook input priority filter; policy accept;", TABLE6);
    text += rule("guard_in", "ct direction reply accept", TABLE6);
    text += rule("guard_in", nd, TABLE6);
    text += rule("guard_in", "iifname " + quoted(GUEST_IF) + " icmpv6 type echo-request accept", TABLE6);
    for (const char *side : {GUEST_IF, WAN_IF, BACKHAUL_IF})
        text += rule("guard_in", "iifname " + quoted(side) + " drop", TABLE6);
    return text;
}

// What a guest sends goes through from_guest, what comes to it through to_guest; other
// traffic through the device passes the hook with two comparisons.
std::string hold_chains(const portal_content &content)
{
    std::string renew = content.aging_time > 0
                            ? "update @users { ip saddr" + timeout_text(content.aging_time) + " } "
                            : std::string();
    std::string text = chain("from_guest") + chain("to_guest");
    // An authorised address passes with its one MAC: the one it was bound to, or the
    // first one seen sending from it.
    text += rule("from_guest", "ip saddr @users ip saddr != @bound_ip add @bound_ip { ip saddr } "
                               "add @bound { ip saddr . ether saddr }");
    text += rule("from_guest", "ip saddr . ether saddr @bound ip saddr @users " + renew + "accept");
    text += rule("from_guest", "ip saddr @temp accept");
    text += rule("from_guest", std::string("ether saddr @temp_mac ct mark set ct mark or ") + WHITE_MAC_MARK + " accept");
    text += rule("from_guest", "ip saddr @white_ip accept");
    text += rule("from_guest", std::string("ether saddr @white_mac ct mark set ct mark or ") + WHITE_MAC_MARK + " accept");
    text += rule("from_guest", "ip daddr @white_url accept");
    text += rule("from_guest", std::string("ct mark set ct mark and ") + OTHER_MARKS + " drop");
    text += rule("to_guest", "ip daddr @users accept");
    text += rule("to_guest", "ip daddr @temp accept");
    text += rule("to_guest", "ip daddr @white_ip accept");
    text += rule("to_guest", "ip saddr @white_url accept");
    text += rule("to_guest", std::string("ct mark and ") + WHITE_MAC_MARK + " == " + WHITE_MAC_MARK + " accept");
    text += rule("to_guest", "drop");
    text += chain("hold", "type filter hook forward priority -10; policy accept;");
    if (content.guard)
        text += guard_forward();
    text += rule("hold", std::string("iifname \"") + GUEST_IF + "\" jump from_guest");
    text += rule("hold", std::string("oifname \"") + GUEST_IF + "\" jump to_guest");
    return text;
}

std::string intercept_chain(const portal_content &content)
{
    std::string text = chain("intercept", "type nat hook prerouting priority dstnat; policy accept;");
    text += rule("intercept", "fib daddr type local return");
    for (const char *pass : {"ip saddr . ether saddr @bound", "ip saddr @users ip saddr != @bound_ip", "ip saddr @temp",
                             "ether saddr @temp_mac", "ip saddr @white_ip", "ether saddr @white_mac",
                             "ip daddr @white_url"})
        text += rule("intercept", std::string(pass) + " return");
    for (const redirect_entry &entry : content.redirects) {
        std::string portal = canonical_ipv4(entry.ip.c_str());
        if (portal.empty())
            continue; // an entry without a portal address sends nothing anywhere
        std::string in = "iifname \"" + entry.ifname + "\" ";
        text += rule("intercept", in + "tcp dport 80 dnat to " + portal + ":80");
        text += rule("intercept", in + "tcp dport 443 dnat to " + portal + ":" + std::to_string(entry.port));
    }
    return text;
}

// The addresses of a set as nft lists it in JSON: plain values or {"elem": {"val"}}.
void collect_elements(const cJSON *listing, std::unordered_set<std::string> &out)
{
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(listing, "nftables");
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, items)
    {
        const cJSON *set = cJSON_GetObjectItemCaseSensitive(item, "set");
        const cJSON *elems = cJSON_GetObjectItemCaseSensitive(set, "elem");
        const cJSON *elem = nullptr;
        cJSON_ArrayForEach(elem, elems)
        {
            const cJSON *value = elem;
            if (cJSON_IsObject(elem)) {
                const cJSON *inner = cJSON_GetObjectItemCaseSensitive(elem, "elem");
                const cJSON *comment = cJSON_GetObjectItemCaseSensitive(inner, "comment");
                value = cJSON_IsString(comment) ? comment : cJSON_GetObjectItemCaseSensitive(inner, "val");
            }
            if (cJSON_IsString(value))
                out.insert(value->valuestring);
        }
    }
}

} // namespace

bool nft_table::open(std::string *why)
{
    // The users' own link first (nft_session.h).
    if (!users_link_.open(why) || !nft_.open(why))
        return false;
    std::string listing;
    held_ = run_json("list chain " + std::string(TABLE) + " " + HELD_CHAIN + "\n", listing);
    if (!rebuild(portal_content())) {
        *why = error_;
        nft_.close();
        return false;
    }
    return true;
}

void nft_table::unload(const portal_content &content)
{
    if (!active())
        return;
    if (!content.enabled && !held_) {
        remove();
        return;
    }
    // Should even this fail, the table stays as it was: nobody passes who did not before.
    portal_content hold = content;
    hold.users.clear();
    held_ = true;
    run(table_text(hold));
}

void nft_table::remove()
{
    held_ = false;
    if (active())
        run("add table " + std::string(TABLE) + "\ndelete table " + TABLE + "\nadd table " + TABLE6 +
            "\ndelete table " + TABLE6 + "\n");
}

bool nft_table::run(const std::string &commands) { return nft_.run(commands, &error_); }

bool nft_table::run_json(const std::string &command, std::string &out) { return nft_.run_json(command, out, &error_); }

bool nft_table::rebuild(const portal_content &content) { return run(table_text(content)); }

std::string nft_table::table_text(const portal_content &content)
{
    std::string t = TABLE;
    std::string text = "add table " + t + "\ndelete table " + t + "\nadd table " + t + "\n";
    for (const char *set : {"users", "temp"})
        text += "add set " + t + " " + set + " { type ipv4_addr; flags dynamic,timeout; size " +
                std::to_string(USERS_MAX) + "; }\n";
    text += "add set " + t + " temp_mac { type ether_addr; flags timeout; size " + std::to_string(USERS_MAX) + "; }\n";
    text += "add set " + t + " bound { type ipv4_addr . ether_addr; flags dynamic; size " +
            std::to_string(USERS_MAX) + "; }\n";
    text += "add set " + t + " bound_ip { type ipv4_addr; flags dynamic; size " + std::to_string(USERS_MAX) +
            "; }\n";
    text += "add set " + t + " white_ip { type ipv4_addr; }\n";
    text += "add set " + t + " white_mac { type ether_addr; }\n";
    text += "add set " + t + " white_url { type ipv4_addr; }\n";
    for (const auto &user : content.users)
        text += user_element(content, user.first, user.second);
    // The bindings of the users it keeps, learned ones included, outlive the new table.
    std::vector<address_mac> bindings;
    if (active() && users_link_.pairs("bound", bindings, &error_))
        for (const address_mac &binding : bindings) {
            std::string ip = address_text(binding.address);
            auto user = content.users.find(ip);
            if (user != content.users.end() && !user->second)
                text += element("bound", ip + " . " + mac_text(binding.mac)) + element("bound_ip", ip);
        }
    text += set_elements("white_ip", content.white_ip);
    for (const std::string &mac : content.white_mac)
        text += mac_element(mac);
    text += set_elements("white_url", content.url_addresses);
    bool on = content.enabled || held_;
    if (on)
        text += hold_chains(content) + intercept_chain(content) + (content.guard ? guard_chains(content) : "");
    if (held_)
        text += chain(HELD_CHAIN);
    return text + ipv6_table(content, on);
}

bool nft_table::add_user(const portal_content &content, const std::string &ip, bool temp, const std::string &mac)
{
    if (is_mac_user(ip)) {
        // Its time starts again: a held pass's element goes first.
        std::string text = content.users.count(ip) ? "delete element " + std::string(TABLE) + " temp_mac { " + ip + " }\n"
                                                   : std::string();
        return run(text + user_element(content, ip, true));
    }
    struct in_addr address = {};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        error_ = "not an address: " + ip;
        return false;
    }
    // A user the module holds already may be bound: its binding goes, and the new one
    // (if any) comes, in the same transaction.
    std::vector<element_change> changes;
    if (content.users.count(ip) && !unbind(address.s_addr, changes))
        return false;
    element_change binding{true, "bound", address.s_addr, 0};
    if (!temp && mac_bytes(mac, binding.mac)) {
        binding.has_mac = true;
        changes.push_back(binding);
        changes.push_back({true, "bound_ip", address.s_addr, 0});
    }
    const char *set = temp ? "temp" : "users";
    const char *other = temp ? "users" : "temp";
    long long seconds = temp ? content.expire_time : content.aging_time;
    // Only a user the module holds can have an element, whose time then starts again:
    // added first, so that the delete always finds it.
    if (content.users.count(ip))
        for (const char *known : {other, set})
            changes.insert(changes.end(), {{true, known, address.s_addr, 0}, {false, known, address.s_addr, 0}});
    changes.push_back({true, set, address.s_addr, seconds > 0 ? (uint64_t)seconds * 1000 : 0});
    error_.clear();
    return users_link_.apply(changes, &error_);
}

bool nft_table::del_user(const std::string &ip)
{
    struct in_addr address = {};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        error_ = "not an address: " + ip;
        return false;
    }
    std::vector<element_change> changes;
    if (!unbind(address.s_addr, changes))
        return false;
    for (const char *set : {"users", "temp"})
        changes.insert(changes.end(), {{true, set, address.s_addr, 0}, {false, set, address.s_addr, 0}});
    error_.clear();
    return users_link_.apply(changes, &error_);
}

bool nft_table::unbind(uint32_t address, std::vector<element_change> &changes)
{
    std::vector<address_mac> bindings;
    if (!users_link_.pairs("bound", bindings, &error_))
        return false;
    for (const address_mac &binding : bindings)
        if (binding.address == address) {
            element_change pair{false, "bound", address, 0};
            pair.has_mac = true;
            pair.mac = binding.mac;
            changes.push_back(pair);
        }
    changes.insert(changes.end(), {{true, "bound_ip", address, 0}, {false, "bound_ip", address, 0}});
    return true;
}

bool nft_table::unbind_all_but(const std::unordered_set<std::string> &users)
{
    std::vector<address_mac> bindings;
    if (!users_link_.pairs("bound", bindings, &error_))
        return false;
    std::vector<element_change> changes;
    for (const address_mac &binding : bindings)
        if (!users.count(address_text(binding.address))) {
            element_change pair{false, "bound", binding.address, 0};
            pair.has_mac = true;
            pair.mac = binding.mac;
            changes.push_back(pair);
            changes.insert(changes.end(),
                           {{true, "bound_ip", binding.address, 0}, {false, "bound_ip", binding.address, 0}});
        }
    error_.clear();
    return changes.empty() || users_link_.apply(changes, &error_);
}

bool nft_table::clear_users()
{
    std::string t = TABLE;
    return run("flush set " + t + " users\nflush set " + t + " temp\nflush set " + t + " temp_mac\nflush set " + t +
               " bound\nflush set " + t + " bound_ip\n");
}

bool nft_table::set_white(const char *set, const std::vector<std::string> &entries)
{
    return run("flush set " + std::string(TABLE) + " " + set + "\n" + set_elements(set, entries));
}

bool nft_table::add_white(const char *set, const std::string &entry)
{
    return run(strcmp(set, "white_mac") == 0 ? mac_element(entry) : element(set, entry));
}

bool nft_table::elements(const char *set, std::unordered_set<std::string> &out)
{
    if (strcmp(set, "users") == 0 || strcmp(set, "temp") == 0) {
        std::vector<uint32_t> addresses;
        if (!users_link_.addresses(set, addresses, &error_))
            return false;
        for (uint32_t address : addresses)
            out.insert(address_text(address));
        return true;
    }
    std::string text;
    if (!run_json("list set " + std::string(TABLE) + " " + set + "\n", text))
        return false;
    json_ptr listing(cJSON_Parse(text.c_str()));
    if (!listing)
        return false;
    collect_elements(listing.get(), out);
    return true;
}

cJSON *nft_table::list()
{
    std::string out;
    if (!run_json("list table " + std::string(TABLE) + "\n", out))
        return nullptr;
    json_ptr listing(cJSON_Parse(out.c_str()));
    cJSON *items = cJSON_DetachItemFromObjectCaseSensitive(listing.get(), "nftables");
    return items;
}

} // namespace portalmod
