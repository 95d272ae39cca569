// The two modules' nftables tables, in the network namespace the module runs in.  The
// tables and a limit's chain are made through libnftables; a request's elements and
// buckets go by netlink (devsim/shared/nf_batch.h), one batch (one transaction) each, as
// libnftables reads every bucket back before each change and so slows with their number.
//
//   table bridge netctrl   rate rules, by policing on the LAN bridge: a guest's frames
//                          over its rate are dropped (TCP then keeps to the rate)
//     limit u_<mac>, d_<mac>   one token bucket per MAC and direction: rate over the
//                              rule's rate; the kernel's bucket holds one second of
//                              the rate and the burst, BURST_MS of the rate, or more
//                              where that leaves room for less than BUCKET_MIN
//     maps  up, down           MAC -> its bucket
//     chain upload   (hook prerouting)  frames from a guest: ether saddr's bucket
//     chain download (hook output)      frames the device sends to a guest (what it
//                                       routes from the internet, its own answers):
//                                       ether daddr's bucket
//   table ip netctrl       connection limits, on what guests send through the device
//     set   limited              the addresses with a limit
//     set   limit_<n>, count_<n>   per limit value: the addresses that have it, and
//                                  their tracked connections (ct count)
//     chain connections (hook forward)  a new connection from br0 of a limited address
//                                  goes to chain values
//     chain values                 a rule per limit value: the connection is counted in
//                                  count_<n>, and over n refused (chain refuse: TCP with
//                                  a reset, anything else with an ICMP refusal)
// A guest without a limit costs one lookup a new connection; a limited one a lookup per
// limit value in use, whatever the number of addresses.  (A verdict map from address to
// chain would be one lookup, but the kernel checks every jump of the map at every change,
// which grows with the map.)
// A bridge hook sees the MACs both ways; the rates are per MAC as their requests are.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "devsim/netctrl/rule_book.h"
#include "devsim/shared/nf_batch.h"
#include "devsim/shared/nft_session.h"

namespace netctrl {

constexpr const char *LAN_IF = "br0";
constexpr size_t UNUSED_LIMITS_MAX = 64; // rules of limit values nobody has, kept
constexpr int BURST_MS = 100;
// Bytes: a frame merged by GRO or sent by GSO (up to 64 KiB) must fit the bucket, or it
// never passes.
constexpr long long BUCKET_MIN = 65536;

class nft_limits {
public:
    nft_limits() = default;
    nft_limits(const nft_limits &) = delete;
    nft_limits &operator=(const nft_limits &) = delete;

    // Makes both tables, empty.  False with the reason when nftables cannot be used here.
    bool open(std::string *why);
    bool active() const { return nft_.active(); }
    // Deletes both tables.
    void remove();

    // Applies the changes of one request (`book` already holds its outcome).  False
    // with nft's message in last_error(); the tables are then made again from `book`.
    bool apply(const std::vector<rate_change> &changes, const rule_book &book);
    bool apply(const std::vector<conn_change> &changes, const rule_book &book);
    // Every connection limit out.
    bool clear_limits();
    // Both tables again, exactly as `book` has them.
    bool rebuild(const rule_book &book);

    const std::string &last_error() const { return error_; }

private:
    bool run(const std::string &commands);
    std::string limit_chain(int limit);
    std::string limits_text(const rule_book &book);
    bool add_limit_changes(devsim::nf_batch &batch, const conn_change &change);
    bool rebuild_after(const rule_book &book);

    devsim::nft_session nft_;
    devsim::nf_link link_;
    std::set<int> chains_; // the limit values that have their sets and rule
    std::string error_;
};

// The name of a MAC's bucket: "u_" or "d_" and its twelve hexadecimal digits.
std::string bucket_name(char direction, const std::string &mac);

} // namespace netctrl
