// The rate-control and connection-limit modules of the simulated device, one process:
// takes the requests of "api.tc" and "api.connect_limit" (request.h; those the mesh
// brings apply here too), keeps them in the rule book (rule_book.h) and, where nftables
// can be used, enforces them (nft_limits.h).  A request that is not valid is logged,
// one line, and ignored.  What the module holds is written to its state file, which
// `netctrl rules` prints.
//
// Threads: one, the bus loop's; nothing is locked.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>

#include "devsim/netctrl/nft_limits.h"
#include "devsim/netctrl/request.h"
#include "devsim/netctrl/rule_book.h"

namespace netctrl {

constexpr const char *STATE_PATH = "/var/run/netctrl.json";

class module {
public:
    using log_fn = std::function<void(const std::string &line)>;
    explicit module(log_fn log) : log_(std::move(log)) {}
    ~module();
    module(const module &) = delete;
    module &operator=(const module &) = delete;

    // Enforces with nftables when it can; otherwise says why, once, and only keeps.
    void load();
    // One bus message of `topic`.
    void on_message(module_topic topic, const char *data, size_t len);

    // What the module holds, as JSON: "Enforcing" (and "NotEnforcing", why not),
    // "Rates" [{"Mac", "Up", "Down"}] and "ConnLimits" [{"Ip", "Limit"}] oldest first,
    // "Requests" (taken) and "Ignored" (not valid), "Failed" (refused by nftables).
    std::string state_json() const;
    // Whether anything changed since the last call.
    bool take_changed();

    bool enforcing() const { return table_.active(); }
    const rule_book &book() const { return book_; }

private:
    void apply(const request &r);

    log_fn log_;
    rule_book book_;
    nft_limits table_;
    std::string not_enforcing_;
    unsigned long long requests_ = 0, ignored_ = 0, failed_ = 0;
    bool changed_ = true;
};

// The text of a payload for a log line: at most 64 characters, others than printable
// ASCII as "\xNN".
std::string printable(const char *data, size_t len);

} // namespace netctrl
