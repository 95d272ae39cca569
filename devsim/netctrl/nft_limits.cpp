/*
 * Turns the rule book's rates and connection limits into nftables state, by two paths. Whole
 * tables, and the sets and rule of a limit value, are nft command text given to run(); the changes
 * of one request are netlink messages in a batch. Both paths must describe a bucket alike, as a
 * rebuild replaces what batches made. chains_ mirrors which limit values have their sets, so it is
 * cleared wherever the limits table is made again. open() comes before any apply(), and a change
 * that fails ends in rebuild_after().
 */
#include "devsim/netctrl/nft_limits.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <libmnl/libmnl.h>
#include <libnftnl/object.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <stdio.h>

#include <algorithm>
#include <memory>

#include "devsim/netctrl/request.h"

namespace netctrl {

namespace {

std::string rates() { return "bridge netctrl"; }
std::string limits() { return "ip netctrl"; }
constexpr const char *TABLE_NAME = "netctrl";

struct set_free {
    void operator()(nftnl_set *set) const { nftnl_set_free(set); }
};
struct obj_free {
    void operator()(nftnl_obj *obj) const { nftnl_obj_free(obj); }
};

long long rate_bytes(int kbit) { return (long long)kbit * 125; } // kbit/s to bytes/s
long long burst_bytes(int kbit)
{
    // The burst fills what a slow rate leaves short of BUCKET_MIN. At 100 kbit/s the rate is 12500
    // bytes/s and the burst max(1250, 53036) = 53036, 65536 in all; at 1000 kbit/s it is
    // max(12500, -59464) = 12500. RATE_MAX_KBIT gives 125000000, which still fits the 32-bit burst
    // in bucket_message().
    return std::max(rate_bytes(kbit) * BURST_MS / 1000, BUCKET_MIN - rate_bytes(kbit));
}

std::string fresh_table(const std::string &table)
{
    // Deleting a missing table is an error, so the first add makes sure there is one; the last
    // leaves it empty either way.
    return "add table " + table + "\ndelete table " + table + "\nadd table " + table + "\n";
}

std::string rate_table()
{
    std::string size = std::to_string(RATE_RULES_MAX);
    std::string text = fresh_table(rates());
    for (const char *map : {"up", "down"})
        text += "add map " + rates() + " " + map + " { type ether_addr : limit; size " + size + "; }\n";
    text += "add chain " + rates() + " upload { type filter hook prerouting priority 0; policy accept; }\n";
    // The bucket matches only above its rate, so the drop hits just the excess; a MAC with no
    // element in the map matches nothing and passes by the chain's policy.
    text += "add rule " + rates() + " upload limit name ether saddr map @up drop\n";
    text += "add chain " + rates() + " download { type filter hook output priority 0; policy accept; }\n";
    text += "add rule " + rates() + " download limit name ether daddr map @down drop\n";
    return text;
}

std::string limit_table()
{
    std::string text = fresh_table(limits());
    text += "add chain " + limits() + " refuse\n";
    text += "add rule " + limits() + " refuse meta l4proto tcp reject with tcp reset\n";
    text += "add rule " + limits() + " refuse reject\n";
    text += "add set " + limits() + " limited { type ipv4_addr; size " + std::to_string(CONN_LIMITS_MAX) + "; }\n";
    text += "add chain " + limits() + " values\n";
    text += "add chain " + limits() + " connections { type filter hook forward priority 0; policy accept; }\n";
    // Only connections in state new are checked, so those already established go on when a limit
    // is set or lowered.
    text += "add rule " + limits() + " connections iifname \"" + LAN_IF + "\" ct state new ip saddr @limited jump values\n";
    return text;
}

// One direction of a MAC's rule, as a command text (a rebuild makes every rule so).
std::string rate_direction(char direction, const std::string &mac, int kbit)
{
    if (kbit <= 0)
        return "";
    std::string name = bucket_name(direction, mac);
    return "add limit " + rates() + " " + name + " { rate over " + std::to_string(rate_bytes(kbit)) +
           " bytes/second burst " + std::to_string(burst_bytes(kbit)) + " bytes }\n" + "add element " + rates() + " " +
           (direction == 'u' ? "up" : "down") + " { " + mac + " : \"" + name + "\" }\n";
}

bool mac_bytes(const std::string &mac, unsigned char out[6])
{
    unsigned int b[6];
    if (sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        out[i] = (unsigned char)b[i];
    return true;
}

// One element change of a map of `family`'s table: `key` out (with no `fill`), or in
// with what `fill` sets on it.
template <typename F>
bool element_message(devsim::nf_batch &batch, uint16_t family, const char *map, const void *key, uint32_t key_len,
                     bool add, F fill)
{
    std::unique_ptr<nftnl_set, set_free> set(nftnl_set_alloc());
    nftnl_set_elem *elem = nftnl_set_elem_alloc();
    if (!set || !elem) {
        // The element belongs to the set only after nftnl_set_elem_add(); until then it has to be
        // freed by hand.
        nftnl_set_elem_free(elem);
        return false;
    }
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, TABLE_NAME);
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, map);
    nftnl_set_elem_set(elem, NFTNL_SET_ELEM_KEY, key, key_len);
    if (add)
        fill(elem);
    nftnl_set_elem_add(set.get(), elem);
    nlmsghdr *header = batch.add(add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM, family, add ? NLM_F_CREATE : 0);
    if (!header)
        return false;
    nftnl_set_elems_nlmsg_build_payload(header, set.get());
    return true;
}

// A MAC's bucket out, or in at `kbit`.
bool bucket_message(devsim::nf_batch &batch, const std::string &name, bool add, int kbit)
{
    std::unique_ptr<nftnl_obj, obj_free> obj(nftnl_obj_alloc());
    if (!obj)
        return false;
    nftnl_obj_set_str(obj.get(), NFTNL_OBJ_TABLE, TABLE_NAME);
    nftnl_obj_set_str(obj.get(), NFTNL_OBJ_NAME, name.c_str());
    nftnl_obj_set_u32(obj.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_LIMIT);
    if (add) {
        nftnl_obj_set_u64(obj.get(), NFTNL_OBJ_LIMIT_RATE, (uint64_t)rate_bytes(kbit));
        // Unit 1 is one second and F_INV means above the rate: the same bucket as the "rate over"
        // text of rate_direction().
        nftnl_obj_set_u64(obj.get(), NFTNL_OBJ_LIMIT_UNIT, 1);
        nftnl_obj_set_u32(obj.get(), NFTNL_OBJ_LIMIT_BURST, (uint32_t)burst_bytes(kbit));
        nftnl_obj_set_u32(obj.get(), NFTNL_OBJ_LIMIT_TYPE, NFT_LIMIT_PKT_BYTES);
        nftnl_obj_set_u32(obj.get(), NFTNL_OBJ_LIMIT_FLAGS, NFT_LIMIT_F_INV);
    }
    nlmsghdr *header = batch.add(add ? NFT_MSG_NEWOBJ : NFT_MSG_DELOBJ, NFPROTO_BRIDGE, add ? NLM_F_CREATE : 0);
    if (!header)
        return false;
    nftnl_obj_nlmsg_build_payload(header, obj.get());
    return true;
}

// One direction of a MAC's rule: its old bucket out, its new one in.
bool rate_messages(devsim::nf_batch &batch, char direction, const std::string &mac, int before, int after)
{
    // A direction that did not change keeps its bucket and the tokens in it.
    if (before == after)
        return true;
    unsigned char key[6];
    if (!mac_bytes(mac, key))
        return false;
    const char *map = direction == 'u' ? "up" : "down";
    std::string name = bucket_name(direction, mac);
    auto no_fill = [](nftnl_set_elem *) {};
    // The kernel refuses to delete a bucket that an element still uses, so the element goes out
    // first; on the way in the bucket comes first. From 2000 to 5000 kbit/s that is four messages:
    // element out, bucket out, bucket in, element in. From 0 to 2000 it is the last two.
    if (before > 0 && !(element_message(batch, NFPROTO_BRIDGE, map, key, sizeof key, false, no_fill) &&
                        bucket_message(batch, name, false, 0)))
        return false;
    return after <= 0 ||
           (bucket_message(batch, name, true, after) &&
            element_message(batch, NFPROTO_BRIDGE, map, key, sizeof key, true, [&](nftnl_set_elem *elem) {
                nftnl_set_elem_set_str(elem, NFTNL_SET_ELEM_OBJREF, name.c_str());
            }));
}

std::string limit_element(const std::string &ip, int limit)
{
    return "add element " + limits() + " limited { " + ip + " }\nadd element " + limits() + " limit_" +
           std::to_string(limit) + " { " + ip + " }\n";
}

} // namespace

std::string bucket_name(char direction, const std::string &mac)
{
    // 'u' and 02:6E:00:00:00:64 give u_026e00000064; nft's grammar takes no colon in a name. Both
    // paths build the name here, so a batch finds the bucket a rebuild made.
    std::string name = std::string(1, direction) + "_";
    for (char c : mac)
        if (c != ':')
            name += (char)tolower((unsigned char)c);
    return name;
}

bool nft_limits::open(std::string *why)
{
    // The module's own link first (nft_session.h).
    if (!link_.open(why) || !nft_.open(why))
        return false;
    if (!rebuild(rule_book())) {
        *why = error_;
        // active() asks this session, so it must not stay open after a failure.
        nft_.close();
        return false;
    }
    return true;
}

void nft_limits::remove()
{
    if (active())
        run("add table " + rates() + "\ndelete table " + rates() + "\nadd table " + limits() + "\ndelete table " + limits() +
            "\n");
}

bool nft_limits::run(const std::string &commands) { return nft_.run(commands, &error_); }

std::string nft_limits::limit_chain(int limit)
{
    // A value already in chains_ needs no text. It is entered before the text has run; when that
    // run fails, apply() goes to rebuild_after(), which fills chains_ afresh.
    if (!chains_.insert(limit).second)
        return "";
    std::string n = std::to_string(limit), size = std::to_string(CONN_LIMITS_MAX);
    // With n = 20, an address in limit_20 has its connections counted in count_20, and the 21st at
    // one time jumps to refuse.
    return "add set " + limits() + " limit_" + n + " { type ipv4_addr; size " + size + "; }\n" + "add set " +
           limits() + " count_" + n + " { type ipv4_addr; flags dynamic; size " + size + "; }\n" + "add rule " +
           limits() + " values ip saddr @limit_" + n + " add @count_" + n +
           " { ip saddr ct count over " + n + " } jump refuse\n";
}

std::string nft_limits::limits_text(const rule_book &book)
{
    // The table text drops every set, so each value in the book must get its sets again, once,
    // ahead of its first address.
    chains_.clear();
    std::string text = limit_table();
    book.limits().each([&](const std::string &ip, int limit) { text += limit_chain(limit) + limit_element(ip, limit); });
    return text;
}

bool nft_limits::rebuild(const rule_book &book)
{
    std::string text = rate_table();
    book.rates().each([&](const std::string &mac, const rate &r) {
        text += rate_direction('u', mac, r.up) + rate_direction('d', mac, r.down);
    });
    return run(text + limits_text(book));
}

bool nft_limits::clear_limits()
{
    chains_.clear();
    return run(limit_table());
}

bool nft_limits::rebuild_after(const rule_book &book)
{
    // rebuild() overwrites error_ if it fails too; the caller is to see why the change itself
    // failed.
    std::string error = error_;
    rebuild(book);
    error_ = error;
    return false;
}

bool nft_limits::apply(const std::vector<rate_change> &changes, const rule_book &book)
{
    devsim::nf_batch batch(link_);
    // Changes are queued in the book's order, an eviction before the rule that caused it, so the
    // map stays within its size.
    for (const rate_change &change : changes)
        if (!rate_messages(batch, 'u', change.mac, change.before.up, change.after.up) ||
            !rate_messages(batch, 'd', change.mac, change.before.down, change.after.down)) {
            error_ = "cannot build the change of " + change.mac;
            return rebuild_after(book);
        }
    return batch.commit(&error_) || rebuild_after(book);
}

bool nft_limits::add_limit_changes(devsim::nf_batch &batch, const conn_change &change)
{
    // inet_pton() leaves the address in network byte order, as an ipv4_addr key is stored.
    struct in_addr address;
    if (inet_pton(AF_INET, change.ip.c_str(), &address) != 1)
        return false;
    auto no_fill = [](nftnl_set_elem *) {};
    // From 0 to 20 the address enters limit_20 and "limited"; from 20 to 50 it moves from limit_20
    // to limit_50 and stays in "limited"; from 20 to 0 it leaves both. The name limit_0 may be
    // built here, but the tests below never use it.
    std::string before = "limit_" + std::to_string(change.before), after = "limit_" + std::to_string(change.after);
    auto element = [&](const char *set, bool add) {
        return element_message(batch, NFPROTO_IPV4, set, &address.s_addr, sizeof address.s_addr, add, no_fill);
    };
    // In "limited" while it has a limit; in the set of its limit value.
    return (change.before <= 0 || element(before.c_str(), false)) &&
           (change.after <= 0 || element(after.c_str(), true)) &&
           ((change.before > 0) == (change.after > 0) || element("limited", change.after > 0));
}

bool nft_limits::apply(const std::vector<conn_change> &changes, const rule_book &book)
{
    // A limit new here gets its sets and rule first (libnftables: a few of these a day).
    std::string chains;
    for (const conn_change &change : changes)
        if (change.after > 0)
            chains += limit_chain(change.after);
    // The sets must be in the kernel before the batch is sent, since its elements name them.
    if (!run(chains))
        return rebuild_after(book);
    devsim::nf_batch batch(link_);
    for (const conn_change &change : changes)
        if (!add_limit_changes(batch, change)) {
            error_ = "cannot build the change of " + change.ip;
            return rebuild_after(book);
        }
    if (!batch.commit(&error_))
        return rebuild_after(book);
    // The rules of limits nobody has any more go with the table made again, once there
    // are UNUSED_LIMITS_MAX of them (their rule has no handle here to delete it by); the
    // counts then start anew, from the connections opened after.
    if (chains_.size() <= book.limit_values() + UNUSED_LIMITS_MAX)
        return true;
    // With 3 values in use, 67 in chains_ are left alone; 68 lead here, and limits_text() cuts
    // chains_ back to the 3.
    return run(limits_text(book)) || rebuild_after(book);
}

} // namespace netctrl
