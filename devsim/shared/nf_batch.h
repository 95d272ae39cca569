// nf_tables changes sent by netlink as one batch (one transaction), built with libnftnl,
// the library libnftables itself builds its messages with.  libnftables parses a
// command text and reads the ruleset back (sets, objects) before every change, which
// grows with the ruleset; the stand-ins' frequent small changes (a user's element, a
// guest's rate) take this way instead.  Used by the portal module and the network-
// control modules.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct mnl_socket;
struct mnl_nlmsg_batch;
struct nlmsghdr;

namespace devsim {

class nf_link {
public:
    nf_link() = default;
    ~nf_link();
    nf_link(const nf_link &) = delete;
    nf_link &operator=(const nf_link &) = delete;

    // Opens the netfilter netlink socket of this network namespace; false with the
    // reason in `why`.
    bool open(std::string *why);
    mnl_socket *socket() const { return nl_; }
    uint32_t next_seq() { return seq_++; }

private:
    mnl_socket *nl_ = nullptr;
    uint32_t seq_ = 1;
};

// One transaction: messages added between its begin and its end, then committed.
class nf_batch {
public:
    explicit nf_batch(nf_link &link);
    ~nf_batch();
    nf_batch(const nf_batch &) = delete;
    nf_batch &operator=(const nf_batch &) = delete;

    // The header of the next message (type NFT_MSG_..., an NFPROTO_ family, flags to
    // which NLM_F_ACK is added), for libnftnl's *_nlmsg_build_payload; null when the
    // batch is full.
    nlmsghdr *add(uint16_t type, uint16_t family, uint16_t flags);
    // Sends the batch; false with the kernel's reason in `error` (then none of it took
    // effect).  A batch of no message is committed at once.
    bool commit(std::string *error);

private:
    nf_link &link_;
    std::vector<char> buffer_;
    mnl_nlmsg_batch *batch_ = nullptr;
    size_t messages_ = 0;
    bool full_ = false;
};

} // namespace devsim
