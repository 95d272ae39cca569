/*
 * Packs nf_tables messages between a begin and an end marker in one buffer and sends them with a
 * single call. Each add first steps past the message the caller has built since the last one, so a
 * payload must be complete before the next add or commit. The link must outlive the batch, and a
 * batch dropped without commit sends nothing.
 */
#include "devsim/shared/nf_batch.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

namespace devsim {

namespace {

// Room for a few dozen small messages.
constexpr size_t BATCH_BYTES = 64 * 1024;

} // namespace

nf_link::~nf_link()
{
    if (nl_)
        mnl_socket_close(nl_);
}

bool nf_link::open(std::string *why)
{
    nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!nl_ || mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        *why = std::string("no netfilter netlink socket: ") + strerror(errno);
        if (nl_)
            mnl_socket_close(nl_);
        nl_ = nullptr;
        return false;
    }
    return true;
}

nf_batch::nf_batch(nf_link &link) : link_(link), buffer_(BATCH_BYTES)
{
    // The limit leaves one socket buffer free for the message that crosses it: with 4096-byte
    // buffers, 65536 - 4096 = 61440.
    batch_ = mnl_nlmsg_batch_start(buffer_.data(), buffer_.size() - MNL_SOCKET_BUFFER_SIZE);
    nftnl_batch_begin((char *)mnl_nlmsg_batch_current(batch_), link_.next_seq());
    mnl_nlmsg_batch_next(batch_);
}

nf_batch::~nf_batch() { mnl_nlmsg_batch_stop(batch_); }

nlmsghdr *nf_batch::add(uint16_t type, uint16_t family, uint16_t flags)
{
    // The message before was built by now: move past it.
    if (messages_ > 0 && !mnl_nlmsg_batch_next(batch_))
        full_ = true;
    // Full is final: each later add returns null too, and commit refuses.
    if (full_)
        return nullptr;
    messages_++;
    return nftnl_nlmsg_build_hdr((char *)mnl_nlmsg_batch_current(batch_), type, family,
                                 (uint16_t)(flags | NLM_F_ACK), link_.next_seq());
}

bool nf_batch::commit(std::string *error)
{
    if (full_) {
        *error = "too many changes for one batch";
        return false;
    }
    if (messages_ == 0)
        return true;
    mnl_nlmsg_batch_next(batch_);
    nftnl_batch_end((char *)mnl_nlmsg_batch_current(batch_), link_.next_seq());
    mnl_nlmsg_batch_next(batch_);
    mnl_socket *nl = link_.socket();
    if (mnl_socket_sendto(nl, mnl_nlmsg_batch_head(batch_), mnl_nlmsg_batch_size(batch_)) < 0) {
        *error = std::string("netlink: ") + strerror(errno);
        return false;
    }
    // The kernel answers every message of the batch before the send returns: an
    // acknowledgement each, or the error that undid the transaction.
    int fd = mnl_socket_get_fd(nl);
    bool ok = true;
    std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
    // The loop ends when the queue is empty. It reads on after an error, so that no answer is left
    // for the next request on this socket, but reports the first error.
    for (;;) {
        ssize_t n = recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        // Sequence 0 turns the number check off, since each message of the batch has its own.
        if (mnl_cb_run(answer.data(), (size_t)n, 0, mnl_socket_get_portid(nl), nullptr, nullptr) < 0) {
            if (ok)
                *error = std::string("nf_tables: ") + strerror(errno);
            ok = false;
        }
    }
    return ok;
}

} // namespace devsim
