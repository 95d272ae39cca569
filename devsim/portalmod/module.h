// The portal module process: serves the kernel-module API library's calls and the
// control commands on the module's socket (platform/host/km_wire.h), keeps what the
// documents set (content.h) and, where nftables can be used, enforces it (nft_table.h).
//
// Timers (the units and meaning this module gives them):
//   "AgingTime"   seconds: an authorised user that sends nothing through the device for
//                 that long is removed and reported off line on the event channel
//                 ({"Ip": ..., "Reason": "aging"}).  0 or less: no aging.
//   "ExpireTime"  seconds: a temporary pass ("Temp": true) ends by itself that long
//                 after it was given (it is not reported: no user was on line).  0 or
//                 less: a temporary pass lasts until it is withdrawn.
// A user is either authorised or on a temporary pass; the latest km_portal_add_auth_user
// decides which, and starts its time again.  The access-point authentication switch is
// kept and shown; on a simulated device it changes nothing.
// The URL white list: each entry's host (entries.h) is looked up when it is pushed and
// again every URL_REFRESH_S seconds (names.h); its addresses pass unauthorised.
#pragma once

#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "platform/host/host_files.h"
#include "devsim/portalmod/content.h"
#include "devsim/portalmod/nft_table.h"

namespace portalmod {

constexpr int URL_REFRESH_S = 30;
constexpr int POLL_MS = 1000; // how often the user sets are read back for ended passes

struct peer {
    host::unique_fd fd;
    bool listener = false;
};

class portal_module {
public:
    portal_module(host::unique_fd lock, host::unique_fd listen_fd, std::string socket_path);
    // Enforces with nftables when it can; otherwise says why, once, and only records.
    void load();
    // Serves until unloaded (or its socket file is gone, or `stop` is set), then removes
    // its table.
    void run(const volatile sig_atomic_t &stop);

private:
    using apply_fn = int (portal_module::*)(const cJSON *doc);
    struct km_call {
        const char *name;
        bool takes_document;
        apply_fn apply;
    };
    static const km_call CALLS[];

    int clear_white(const cJSON *doc);
    int add_white(const cJSON *doc);
    int add_user(const cJSON *doc);
    int del_user(const cJSON *doc);
    int clear_users(const cJSON *);
    int enable(const cJSON *) { return switch_portal(true); }
    int disable(const cJSON *) { return switch_portal(false); }
    int switch_portal(bool on)
    {
        table_.switched();
        return change_rules([on](portal_content &c) { c.enabled = on; });
    }
    int ap_enable(const cJSON *) { content_.ap_auth = true; return 0; }
    int ap_disable(const cJSON *) { content_.ap_auth = false; return 0; }
    int set_expire(const cJSON *doc) { return set_timer(doc, "ExpireTime", &portal_content::expire_time); }
    int set_aging(const cJSON *doc) { return set_timer(doc, "AgingTime", &portal_content::aging_time); }
    int set_timer(const cJSON *doc, const char *key, long long portal_content::*timer);
    int clear_rd(const cJSON *) { return change_rules([](portal_content &c) { c.redirects.clear(); }); }
    int add_rd(const cJSON *doc);
    int open_events(const cJSON *) { return 0; }

    // Applies a change of what the rules are made of: the whole table again.
    int change_rules(const std::function<void(portal_content &)> &change);
    int refused(const char *what);
    std::vector<std::string> url_addresses(const std::vector<std::string> &urls);
    void refresh_urls();
    void poll_users();

    void accept_peer();
    bool serve(peer &p); // false: close the connection
    bool send_answer(peer &p, const std::string &answer);
    int handle(const std::string &op, const std::string &payload, peer &p, std::string &text);
    int handle_call(const km_call &call, const std::string &payload);
    int handle_fail(const std::string &payload, std::string &text);
    int push(const std::string &message);
    int push_event(const cJSON *event);
    void record(const std::string &line);
    std::string state_json();
    void add_held_users(cJSON *root);
    void add_white_lists(cJSON *root);
    bool socket_still_there();
    void unload();

    host::unique_fd lock_, listen_;
    std::string socket_path_;
    std::vector<peer> peers_;
    bool done_ = false;

    portal_content content_;
    nft_table table_;
    std::string not_enforcing_; // why nftables is not used, when it is not
    long long next_poll_ms_ = 0, next_refresh_ms_ = 0;
    std::map<std::string, int> failing_;
    std::vector<std::string> calls_;
};

} // namespace portalmod
