/*
 * Applies a list of set-element additions and removals to nf_tables over one netlink socket. The
 * socket must be opened before changes are applied, and it is closed with the object. Each call
 * packs all its changes between a batch-begin and a batch-end message, so the kernel takes them as
 * one transaction: a single refused change undoes the others. The sequence counter runs on across
 * calls.
 */
#include "tools/portalmod/set_link.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <memory>

namespace portalmod {

namespace {

constexpr const char *TABLE_NAME = "portal"; // the family is NFPROTO_IPV4

struct set_free {
    void operator()(nftnl_set *set) const { nftnl_set_free(set); }
};

} // namespace

set_link::~set_link()
{
    if (nl_)
        mnl_socket_close(nl_);
}

bool set_link::open(std::string *why)
{
    nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!nl_ || mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        *why = std::string("no netfilter netlink socket: ") + strerror(errno);
        // The message is built first because closing the socket may overwrite errno. Clearing the
        // pointer afterwards keeps the destructor from closing it again.
        if (nl_)
            mnl_socket_close(nl_);
        nl_ = nullptr;
        return false;
    }
    return true;
}

bool set_link::apply(const std::vector<element_change> &changes, std::string *error)
{
    // A few element messages of one address each fit easily.
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    mnl_nlmsg_batch *batch = mnl_nlmsg_batch_start(buffer.data(), buffer.size());
    // Each message takes the next number: with seq_ at 10, two changes use 10 for begin, 11 and 12
    // for the elements, and 13 for end.
    nftnl_batch_begin((char *)mnl_nlmsg_batch_current(batch), seq_++);
    mnl_nlmsg_batch_next(batch);
    for (const element_change &change : changes) {
        std::unique_ptr<nftnl_set, set_free> set(nftnl_set_alloc());
        nftnl_set_elem *elem = nftnl_set_elem_alloc();
        if (!set || !elem) {
            nftnl_set_elem_free(elem);
            mnl_nlmsg_batch_stop(batch);
            *error = "out of memory";
            return false;
        }
        nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, TABLE_NAME);
        nftnl_set_set_str(set.get(), NFTNL_SET_NAME, change.set);
        nftnl_set_elem_set(elem, NFTNL_SET_ELEM_KEY, &change.address, sizeof change.address);
        // Without this attribute the element gets the set's own default timeout, if it has one.
        if (change.add && change.timeout_ms > 0)
            nftnl_set_elem_set_u64(elem, NFTNL_SET_ELEM_TIMEOUT, change.timeout_ms);
        // The set now owns the element and frees it along with itself, so only the failure path
        // above frees it separately.
        nftnl_set_elem_add(set.get(), elem);
        // NLM_F_EXCL is left out, so adding an address already present is no error; deleting an
        // absent one is.
        struct nlmsghdr *header = nftnl_nlmsg_build_hdr(
            (char *)mnl_nlmsg_batch_current(batch), change.add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM,
            NFPROTO_IPV4, (uint16_t)((change.add ? NLM_F_CREATE : 0) | NLM_F_ACK), seq_++);
        nftnl_set_elems_nlmsg_build_payload(header, set.get());
        mnl_nlmsg_batch_next(batch);
    }
    nftnl_batch_end((char *)mnl_nlmsg_batch_current(batch), seq_++);
    mnl_nlmsg_batch_next(batch);
    ssize_t sent = mnl_socket_sendto(nl_, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch));
    mnl_nlmsg_batch_stop(batch);
    if (sent < 0) {
        *error = std::string("netlink: ") + strerror(errno);
        return false;
    }
    // The kernel answers every message of the batch before the send returns: an
    // acknowledgement each, or the error that undid the transaction.
    int fd = mnl_socket_get_fd(nl_);
    bool ok = true;
    std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        // MSG_DONTWAIT ends the loop once the queue is empty. Reading on after an error keeps
        // leftover answers from being taken for those of the next call.
        ssize_t n = recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        // Sequence 0 turns off the sequence check, since the answers carry different numbers. Only
        // the first error is reported.
        if (mnl_cb_run(answer.data(), (size_t)n, 0, mnl_socket_get_portid(nl_), nullptr, nullptr) < 0) {
            if (ok)
                *error = std::string("nf_tables: ") + strerror(errno);
            ok = false;
        }
    }
    return ok;
}

} // namespace portalmod
