/*
 * Writes element changes to nf_tables as one batch and reads a set's elements back as raw keys.
 * Changes go from apply into an nf_batch, one message each; reads go from addresses or pairs
 * through dump, whose callback gathers the keys that those two then decode by length. Both ways
 * share the socket and sequence counter of link_, so open must have succeeded first.
 */
#include "devsim/portalmod/set_link.h"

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

bool set_link::apply(const std::vector<element_change> &changes, std::string *error)
{
    devsim::nf_batch batch(link_);
    for (const element_change &change : changes) {
        // This object only carries the names and one element into the message; it creates no set.
        // Once the element is added to it, the two are freed together.
        std::unique_ptr<nftnl_set, set_free> set(nftnl_set_alloc());
        nftnl_set_elem *elem = nftnl_set_elem_alloc();
        if (!set || !elem) {
            // The set does not own the element yet, so it is released here. Returning also drops
            // the changes already batched, as nothing was sent.
            nftnl_set_elem_free(elem);
            *error = "out of memory";
            return false;
        }
        nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, TABLE_NAME);
        nftnl_set_set_str(set.get(), NFTNL_SET_NAME, change.set);
        // A concatenation's fields are each padded to four bytes: 4 + 6 (+ 2).
        uint8_t key[12] = {};
        memcpy(key, &change.address, sizeof change.address);
        if (change.has_mac)
            memcpy(key + 4, change.mac.data(), change.mac.size());
        // The length must match the set's key type: 4 bytes for a plain address, 12 for a pair,
        // whose last two bytes stay zero.
        nftnl_set_elem_set(elem, NFTNL_SET_ELEM_KEY, key, change.has_mac ? sizeof key : sizeof change.address);
        if (change.add && change.timeout_ms > 0)
            nftnl_set_elem_set_u64(elem, NFTNL_SET_ELEM_TIMEOUT, change.timeout_ms);
        nftnl_set_elem_add(set.get(), elem);
        // Without NLM_F_EXCL, adding an element that is already there is no error, but deleting
        // one that is absent fails the whole batch.
        struct nlmsghdr *header = batch.add(change.add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM, NFPROTO_IPV4,
                                            change.add ? NLM_F_CREATE : 0);
        if (!header) {
            *error = "too many changes for one batch";
            return false;
        }
        // The payload must be built before the next add, which steps over this message by its
        // final length.
        nftnl_set_elems_nlmsg_build_payload(header, set.get());
    }
    return batch.commit(error);
}

namespace {

struct dump_context {
    std::vector<std::vector<uint8_t>> *out;
};

// One message of the dump: its set's elements' keys.
int on_elements(const struct nlmsghdr *header, void *data)
{
    auto *context = static_cast<dump_context *>(data);
    std::unique_ptr<nftnl_set, set_free> set(nftnl_set_alloc());
    if (!set || nftnl_set_elems_nlmsg_parse(header, set.get()) < 0)
        return MNL_CB_ERROR;
    nftnl_set_elems_iter *iter = nftnl_set_elems_iter_create(set.get());
    if (!iter)
        return MNL_CB_ERROR;
    // A dump can span several messages, so keys are appended to those of earlier calls, and copied
    // because the set is freed on return.
    while (nftnl_set_elem *elem = nftnl_set_elems_iter_next(iter)) {
        uint32_t length = 0;
        const auto *key = static_cast<const uint8_t *>(nftnl_set_elem_get(elem, NFTNL_SET_ELEM_KEY, &length));
        if (key)
            context->out->emplace_back(key, key + length);
    }
    nftnl_set_elems_iter_destroy(iter);
    return MNL_CB_OK;
}

} // namespace

bool set_link::addresses(const char *set_name, std::vector<uint32_t> &out, std::string *error)
{
    out.clear();
    // Keys are gathered apart, so a dump that fails midway leaves `out` empty, not half filled.
    std::vector<std::vector<uint8_t>> keys;
    if (!dump(set_name, keys, error))
        return false;
    for (const std::vector<uint8_t> &key : keys) {
        uint32_t address = 0;
        // Keys of another length are skipped: a set of pairs gives an empty list and still true.
        if (key.size() == sizeof address) {
            memcpy(&address, key.data(), sizeof address);
            out.push_back(address);
        }
    }
    return true;
}

bool set_link::pairs(const char *set_name, std::vector<address_mac> &out, std::string *error)
{
    out.clear();
    std::vector<std::vector<uint8_t>> keys;
    if (!dump(set_name, keys, error))
        return false;
    for (const std::vector<uint8_t> &key : keys) {
        address_mac pair = {};
        // In a 12-byte key, bytes 0 to 3 are the address and 4 to 9 the MAC; the padding after
        // them is ignored.
        if (key.size() >= sizeof pair.address + pair.mac.size()) {
            memcpy(&pair.address, key.data(), sizeof pair.address);
            memcpy(pair.mac.data(), key.data() + sizeof pair.address, pair.mac.size());
            out.push_back(pair);
        }
    }
    return true;
}

bool set_link::dump(const char *set_name, std::vector<std::vector<uint8_t>> &out, std::string *error)
{
    out.clear();
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    mnl_socket *nl = link_.socket();
    uint32_t seq = link_.next_seq();
    struct nlmsghdr *header =
        nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETSETELEM, NFPROTO_IPV4, NLM_F_DUMP | NLM_F_ACK, seq);
    std::unique_ptr<nftnl_set, set_free> set(nftnl_set_alloc());
    if (!set) {
        *error = "out of memory";
        return false;
    }
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, TABLE_NAME);
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, set_name);
    nftnl_set_elems_nlmsg_build_payload(header, set.get());
    if (mnl_socket_sendto(nl, header, header->nlmsg_len) < 0) {
        *error = std::string("netlink: ") + strerror(errno);
        return false;
    }
    dump_context context{&out};
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl, buffer.data(), buffer.size());
        if (n < 0) {
            *error = std::string("netlink: ") + strerror(errno);
            return false;
        }
        int status = mnl_cb_run(buffer.data(), (size_t)n, seq, mnl_socket_get_portid(nl), on_elements, &context);
        if (status < 0) {
            *error = std::string("nf_tables: ") + strerror(errno);
            return false;
        }
        // MNL_CB_STOP comes with the message that ends the dump, for an empty set too; until then
        // there is more to receive.
        if (status == MNL_CB_STOP)
            return true;
    }
}

} // namespace portalmod
