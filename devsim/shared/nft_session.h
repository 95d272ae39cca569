// A libnftables context of this process's network namespace, its output and errors
// buffered: command texts run as one transaction each.  Used by the portal module and the
// network-control modules for their tables (their frequent element changes go by
// nf_batch.h).
#pragma once

#include <string>

struct nft_ctx;

namespace devsim {

class nft_session {
public:
    nft_session() = default;
    ~nft_session() { close(); }
    nft_session(const nft_session &) = delete;
    nft_session &operator=(const nft_session &) = delete;

    // False with the reason in `why` when libnftables cannot be used.  libnftables ends
    // the process where it finds no netfilter netlink (as under a user-mode emulator):
    // open a netfilter netlink socket of your own first.
    bool open(std::string *why);
    void close();
    bool active() const { return ctx_ != nullptr; }

    // Runs `commands` (nft's text) as one transaction; false with nft's message in
    // `error` (then none of it took effect).  Nothing to run is done at once.
    bool run(const std::string &commands, std::string *error);
    // The same with JSON output, its text in `out` ("" on failure).
    bool run_json(const std::string &commands, std::string &out, std::string *error);

private:
    nft_ctx *ctx_ = nullptr;
};

} // namespace devsim
