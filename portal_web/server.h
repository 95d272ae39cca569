// The portal's web server on libmicrohttpd: the guests' listener (portal pages, logins,
// SMS codes, the captive-portal API, and the redirect of every other request to the
// portal page) and the loopback listener for the daemons' local notices.  The notices
// have a polling thread of their own, the guests one on each core (up to four, each with
// its own connections, as a web server runs a worker a core); a login waits for its
// notice with its connection suspended, so no thread is held per guest.  So the answers
// below run on several threads at once: what they reach (settings, the table store, the
// page files, the waiters) is safe for that.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "portal_web/admission.h"
#include "portal_web/captive.h"
#include "portal_web/pages.h"
#include "portal_web/waiters.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace portal_web {

// The portal settings a request is served by, read anew for each.
struct settings_t {
    bool portal_on = false;
    int web_auth_type = 1;
    std::string portal_ip; // "" when none is configured
};

struct server_config_t {
    std::string web_folder;                // the page files
    std::string notice_log;                // one line per notice: its request target
    std::vector<std::string> portal_hosts; // host names that are the portal
    int64_t wait_ms = 10000;               // how long a login waits for its notice
    // The HTTPS listener (the captive-portal API and the portal's pages, as a client that
    // takes its URI from DHCP option 114 asks for them): its certificate and key (PEM;
    // empty: no HTTPS) for the host name `api_host`, on `api_port`.
    std::string api_cert_pem, api_key_pem, api_host;
    uint16_t api_port = 0;
    admission::limits_t connections;       // guests' connections kept, by address and in all
};

// What the server reaches outside itself; tests give their own.
struct server_env_t {
    std::function<settings_t()> settings;
    // The MAC address of the guest at an IPv4 address, "" when unknown.
    std::function<std::string(const std::string &ip)> mac_of;
    // Publishes a text on the bus (with its terminating NUL); false when it could not.
    std::function<bool(const char *topic, const std::string &text)> publish;
    std::function<captive_state_t(const std::string &ip, const std::string &portal_url)> captive;
    waiters::clock_t clock;
};

// The event loops (threads) of a guests' listener: one a core, up to four.
unsigned guest_loops();

// A TCP listener on `address`:`port` (IPv4; with `freebind` the address need not be up
// yet); -1 with the reason.
int listen_socket(const std::string &address, uint16_t port, bool freebind, std::string *why);

class server {
public:
    server(server_config_t config, server_env_t env);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Serves notices on `notice_fd` and guests on `portal_fd`, and over HTTPS on `api_fd`
    // (listening sockets, which the server takes over; `portal_fd` and `api_fd` may be
    // -1).  False with the reason.
    bool start(int notice_fd, int portal_fd, std::string *why, int api_fd = -1);
    void stop();
    // Serves guests on `portal_fd` from now on (-1: on no listener): the listener before
    // takes no new connection, its open ones are served to their end, and then it stops
    // (with its thread).  The HTTPS listener moves to `api_fd` alike.  For a new portal
    // address; call it from one thread at a time.
    bool move_portal(int portal_fd, std::string *why, int api_fd = -1);
    size_t waiting() { return waiters_.size(); }

    struct request;
    struct listener;

private:
    // The listener's callbacks (server.cpp) reach these.
    friend struct handlers;

    bool start_daemon(int fd, listener *role, MHD_Daemon **daemon, std::string *why, bool tls = false);
    // Retires the listener in `slot` (see move_portal) and starts one on `fd` there.
    bool move_listener(MHD_Daemon **slot, int fd, bool tls, std::string *why);
    // A guest's connection opens: admitted, pushing out the slowest where it goes past a bound.
    void admit(MHD_Connection *c, void **socket_context);
    void expiry_loop();
    void stop_finished_listeners();
    void log_notice(const std::string &target);

    // The answers, by listener and path (each returns what the access handler returns).
    int notice(MHD_Connection *c, request *r);
    int portal(MHD_Connection *c, request *r, const char *method);
    int login(MHD_Connection *c, request *r, const settings_t &s);
    int send_code(MHD_Connection *c, request *r, const settings_t &s);
    // Suspends the request until the notice for its token (or its deadline) comes, after
    // publishing payload(token) on `topic` (a literal), and with `ask_again` once more
    // halfway to the deadline.
    int wait_for_notice(MHD_Connection *c, request *r, const char *topic, bool ask_again,
                        const std::function<std::string(const std::string &token)> &payload);
    int answered(MHD_Connection *c, request *r);
    int redirect(MHD_Connection *c, const settings_t &s, const std::string &host, request *r);
    int page(MHD_Connection *c, unsigned status, const std::string &file, const slots_t &slots);
    int login_form(MHD_Connection *c, const settings_t &s, const std::string &continue_url,
                   const std::string &message, const std::string &phone);
    int result_page(MHD_Connection *c, int code, const std::string &message, const std::string &continue_url);
    std::string portal_url(const settings_t &s) const;
    // The portal's page as the captive-portal API names it: over HTTPS where it is served.
    std::string user_portal_url(const settings_t &s) const;
    bool is_portal_host(const std::string &name, const settings_t &s) const;

    server_config_t config_;
    server_env_t env_;
    page_folder pages_;
    waiters waiters_;
    admission admission_;
    std::unique_ptr<listener> notice_role_, portal_role_;
    MHD_Daemon *notice_daemon_ = nullptr;
    MHD_Daemon *portal_daemon_ = nullptr;
    MHD_Daemon *api_daemon_ = nullptr;
    std::vector<MHD_Daemon *> retired_; // listeners of earlier portal addresses, still serving
    std::mutex daemons_mutex_;          // guards portal_daemon_, api_daemon_ and retired_
    std::mutex log_mutex_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread expiry_;
};

} // namespace portal_web
