/*
 * Answers guests and local notices through libmicrohttpd callbacks. The library calls begin with
 * the target, access with the headers, the body pieces and the body's end, and end when the
 * request is over; one request object carries the state between them. A login or code request
 * suspends its connection and registers a waiter under a token. The result notice, arriving on the
 * other listener, brings that token back, so its waiter stores the notice in the request and
 * resumes the connection, and access runs again to answer. An expiry thread ends overdue waits and
 * stops retired listeners.
 */
#include "portal_web/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "portal_web/login.h"
#include "portal_web/text.h"

namespace portal_web {

namespace {

// Checked twice in access: against Content-Length, and against the pieces as they arrive, since a
// chunked body announces no length.
constexpr size_t BODY_MAX = 4096;
constexpr size_t HOST_MAX = 255;
// Measured before percent-encoding, which can turn one byte into three: 1024 bytes may become 3072
// in the Location.
constexpr size_t ORIGINAL_URL_MAX = 1024;
// Above the admission's total, so that the connection past it is accepted and makes room.
constexpr unsigned CONNECTION_LIMIT = 4000;
// Seconds without activity before the library closes a connection. A suspended connection is
// exempt, so a login's wait is bounded by wait_ms and not by this.
constexpr unsigned CONNECTION_TIMEOUT_S = 15;
constexpr size_t CONNECTION_MEMORY = 16 * 1024;
// Room for a burst of new guests (nginx takes 511): connections beyond it are dropped by
// the kernel and come again only after the client's retransmission time-out.
constexpr int LISTEN_BACKLOG = 1024;
// The guests' listener runs an event loop on each core, up to this many.
constexpr unsigned MAX_LOOPS = 4;
constexpr int AUTH_RES_OK = 0;
// Also the code answered() passes on when a login gets no usable notice.
constexpr int AUTH_RES_TIEOUT = 1;
constexpr int AUTH_RES_ONLINE = 6; // the guest's address is on line already: it passes
constexpr const char *HTML = "text/html; charset=utf-8";
constexpr const char *TEXT = "text/plain; charset=utf-8";
constexpr const char *CSS_FILE = "portal.css";
constexpr const char *RESULT_PAGE = "result.html";
constexpr const char *OFF_PAGE = "off.html";
constexpr const char *PORTAL_PATH = "/portal";
// The login pages of the advertisement push types, where sentrad's HTTPS redirect sends a
// guest with the address it asked for in "data" (and a counter in "rd").
constexpr const char *REDIRECT_PAGES[] = {"/authManage/web_show.html", "/cloud_web/index.html",
                                          "/zelnet/portal_zelnet.html"};
constexpr const char *NO_ANSWER = "The portal did not answer in time. Please try again.";
constexpr const char *NO_MAC = "Your device could not be identified on the network. Please reconnect and try again.";

// A whole answer, queued on the connection.
MHD_Result reply(MHD_Connection *c, unsigned status, const std::string &body, const char *type,
                 const char *location = nullptr, bool close = false)
{
    // The library copies the body, because callers pass strings that may be gone before the
    // response is sent.
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    // The same address gets different answers before and after a login, so browsers are told not
    // to keep them.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // The library refuses a header value with characters such as line breaks. A redirect without
    // its target would be useless, so the response is released and MHD_NO makes the library close
    // the connection.
    if (location && MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, location) != MHD_YES) {
        MHD_destroy_response(r);
        return MHD_NO;
    }
    if (close)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(c, status, r);
    // Queueing takes a reference of its own; this drops the one from creation, whether or not
    // queueing succeeded.
    MHD_destroy_response(r);
    return queued;
}

// A method the server does not serve: 405 with the methods it does, or 501.
MHD_Result refuse_method(MHD_Connection *c, method_use_t use)
{
    bool known = use == method_use_t::not_allowed;
    std::string body = known ? "Method not allowed.\n" : "Method not implemented.\n";
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, TEXT);
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, ALLOWED_METHODS);
    // The refusal comes at the headers stage, when a body may still be on its way, so the
    // connection is not kept for another request.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(c, known ? MHD_HTTP_METHOD_NOT_ALLOWED : MHD_HTTP_NOT_IMPLEMENTED, r);
    MHD_destroy_response(r);
    return queued;
}

// The slot that admit() stored as the connection's socket context, or null when the library
// reports none.
admission::slot *slot_of(MHD_Connection *c)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<admission::slot *>(info->socket_context) : nullptr;
}

// The peer's address as dotted text, or "" when it is not IPv4. login() then skips the MAC lookup
// and tells the guest that the device could not be identified.
std::string client_ip(MHD_Connection *c)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET)
        return "";
    char text[INET_ADDRSTRLEN] = "";
    const auto *in = reinterpret_cast<const sockaddr_in *>(info->client_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
}

// An absent header and an empty one look the same to callers; portal() redirects neither of them
// when it is the Host.
std::string header(MHD_Connection *c, const char *name)
{
    const char *value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// A Host header's name without its port; "" when it is not a plain host name or IPv4
// address.
std::string host_name_of(const std::string &host)
{
    if (host.empty() || host.size() > HOST_MAX)
        return "";
    // "portal:8080" becomes "portal". A bracketed IPv6 address such as "[::1]" is cut to "[",
    // which the loop refuses, so the result is "".
    std::string name = host.substr(0, host.find(':'));
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return "";
    return name;
}

} // namespace

enum class role_t { notices, portal };

// The closure of the library's callbacks. It has to outlive the daemons that hold its address, so
// start() creates both listeners before the first daemon, and the server owns them.
struct server::listener {
    server *owner;
    role_t role;
};

// One HTTP request: its raw target and body, and while it waits, what the notice (or the
// deadline) brought.  The waiter writes `notice` and `timed_out` before it resumes the
// connection; the polling thread reads them after.
struct server::request {
    // headers: access has not run yet; body: pieces are arriving or the body is complete; waiting:
    // suspended, and the next call of access gives the answer.
    enum class stage { headers, body, waiting };
    enum class kind { login, sms };
    std::string target;
    std::string body;
    bool too_large = false;
    stage at = stage::headers;
    kind what = kind::login;
    // The checked address to go on to, "" for none. It is kept here because the decoded form is
    // gone by the time answered() runs.
    std::string continue_url;
    std::string phone;
    notice_t notice;
    bool timed_out = false;
};

// In these callbacks cls is the listener given at start, and *req_cls is the request made by
// begin, the same one through the calls of access until end frees it.
struct handlers {
    using request = server::request;

    // Runs before access. The target is taken here because it still has its query and escapes,
    // which the url given to access has lost. When the allocation fails the request is null, and
    // access then drops the connection.
    static void *begin(void *cls, const char *uri, MHD_Connection *)
    {
        auto *r = new (std::nothrow) request;
        if (r)
            r->target = uri ? uri : "";
        return r;
    }

    // Runs once the request is over, answered or broken off. For a guest it also clears the mark
    // that wait_for_notice sets and reports progress to the admission, as a kept connection may go
    // on to another request.
    static void end(void *cls, MHD_Connection *c, void **req_cls, MHD_RequestTerminationCode)
    {
        delete static_cast<request *>(*req_cls);
        *req_cls = nullptr;
        if (static_cast<server::listener *>(cls)->role == role_t::portal) {
            admission::slot *s = slot_of(c);
            role_admission(cls).waiting(s, false);
            role_admission(cls).progress(s);
        }
    }

    // Ties a slot to the life of a guest's connection: opened at its start, closed at its end.
    // Notice connections get no slot and so do not count against the guests' limits.
    static void connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code)
    {
        auto *role = static_cast<server::listener *>(cls);
        if (role->role != role_t::portal)
            return;
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            role->owner->admit(c, socket_context);
        else if (code == MHD_CONNECTION_NOTIFY_CLOSED)
            role_admission(cls).close(static_cast<admission::slot *>(*socket_context));
    }

    static admission &role_admission(void *cls) { return static_cast<server::listener *>(cls)->owner->admission_; }

    // Called several times for one request: with the headers, with the pieces of the body, with
    // *upload_size 0 at its end, and again after a resume. MHD_YES without a queued response lets
    // the library go on; MHD_NO closes the connection.
    static MHD_Result access(void *cls, MHD_Connection *c, const char *url, const char *method,
                             const char *version, const char *upload_data, size_t *upload_size, void **req_cls)
    {
        auto *role = static_cast<server::listener *>(cls);
        auto *r = static_cast<request *>(*req_cls);
        if (!r)
            return MHD_NO;
        switch (r->at) {
        case request::stage::headers: {
            r->at = request::stage::body;
            method_use_t use = method_use(method ? method : "");
            if (use != method_use_t::served)
                return refuse_method(c, use);
            // Refusing by the announced length spares reading the body: 4096 passes, 4097 does
            // not.
            const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length && strtoull(length, nullptr, 10) > BODY_MAX)
                return reply(c, MHD_HTTP_CONTENT_TOO_LARGE, "Request too large.\n", TEXT, nullptr, true);
            return MHD_YES;
        }
        case request::stage::body:
            // With 4000 bytes kept, a piece of 96 still fits and one of 97 marks the body too
            // large. Later pieces are discarded but still consumed by setting *upload_size to 0,
            // and the 413 waits for the end, because the library takes no response while it is
            // delivering body data.
            if (*upload_size) {
                if (!r->too_large && r->body.size() + *upload_size <= BODY_MAX)
                    r->body.append(upload_data, *upload_size);
                else
                    r->too_large = true;
                *upload_size = 0;
                return MHD_YES;
            }
            if (r->too_large)
                return reply(c, MHD_HTTP_CONTENT_TOO_LARGE, "Request too large.\n", TEXT, nullptr, true);
            if (role->role == role_t::notices)
                return static_cast<MHD_Result>(role->owner->notice(c, r));
            return static_cast<MHD_Result>(role->owner->portal(c, r, method));
        case request::stage::waiting:
            return static_cast<MHD_Result>(role->owner->answered(c, r));
        }
        return MHD_NO;
    }
};

// Clamps the core count: an unknown count, reported as 0, gives 1 loop, 2 cores give 2 and 16 give
// 4.
unsigned guest_loops()
{
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < MAX_LOOPS ? cores : MAX_LOOPS;
}

int listen_socket(const std::string &address, uint16_t port, bool freebind, std::string *why)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *why = "not an IPv4 address: " + address;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int on = 1;
    // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Has to be set before bind, which would otherwise fail for an address that no interface has
    // yet.
    if (freebind)
        setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        *why = address + ":" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Members are built from config_ and env_, not from the parameters, which have been moved from by
// then. This relies on config_ and env_ being declared first in the class.
server::server(server_config_t config, server_env_t env)
    : config_(std::move(config)), env_(std::move(env)), pages_(config_.web_folder), waiters_(env_.clock),
      admission_(config_.connections, env_.clock)
{
}

// The admission returns the new connection's slot and fills `drop` with the sockets that have to
// make room. They are shut down and not closed, because the library still owns the descriptors.
void server::admit(MHD_Connection *c, void **socket_context)
{
    const MHD_ConnectionInfo *fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::vector<int> drop;
    *socket_context = admission_.open(client_ip(c), fd ? fd->connect_fd : -1, &drop);
    // Each goes at its next turn on its listener's thread, which sees the end of its input.
    for (int victim : drop)
        if (victim >= 0)
            shutdown(victim, SHUT_RDWR);
}

server::~server() { stop(); }

// Takes over `fd`: on failure it is closed here, so a caller must not close it again. The role
// becomes the callbacks' closure and also decides the number of loops.
bool server::start_daemon(int fd, listener *role, MHD_Daemon **daemon, std::string *why, bool tls)
{
    // A plain listener is given the address of the third entry, the end mark, and so reads an
    // empty list. The PEM texts are passed as pointers into config_, which lives as long as the
    // server.
    MHD_OptionItem tls_options[] = {
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(config_.api_key_pem.c_str())},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(config_.api_cert_pem.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    *daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | (tls ? MHD_USE_TLS : 0), 0, nullptr, nullptr,
        &handlers::access, role, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
        MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_S, MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
        MHD_OPTION_URI_LOG_CALLBACK, &handlers::begin, role, MHD_OPTION_NOTIFY_COMPLETED, &handlers::end, role,
        MHD_OPTION_THREAD_POOL_SIZE, role->role == role_t::portal ? guest_loops() : 1u, MHD_OPTION_NOTIFY_CONNECTION,
        &handlers::connection, role, MHD_OPTION_ARRAY, tls ? tls_options : tls_options + 2, MHD_OPTION_END);
    if (*daemon)
        return true;
    close(fd);
    *why = tls ? "cannot start the HTTPS server" : "cannot start the HTTP server";
    return false;
}

// When a step fails, the descriptors not yet handed to start_daemon are closed here and the
// daemons already running are stopped. A server is good for one start: stop() leaves stopping_
// true, and a later expiry loop would end at once.
bool server::start(int notice_fd, int portal_fd, std::string *why, int api_fd)
{
    notice_role_ = std::make_unique<listener>(listener{this, role_t::notices});
    portal_role_ = std::make_unique<listener>(listener{this, role_t::portal});
    if (!start_daemon(notice_fd, notice_role_.get(), &notice_daemon_, why)) {
        for (int fd : {portal_fd, api_fd})
            if (fd >= 0)
                close(fd);
        return false;
    }
    if (portal_fd >= 0 && !start_daemon(portal_fd, portal_role_.get(), &portal_daemon_, why)) {
        if (api_fd >= 0)
            close(api_fd);
        stop();
        return false;
    }
    if (api_fd >= 0 && !start_daemon(api_fd, portal_role_.get(), &api_daemon_, why, true)) {
        stop();
        return false;
    }
    // Started last, so the failure paths above have no thread to join.
    expiry_ = std::thread(&server::expiry_loop, this);
    return true;
}

bool server::move_portal(int portal_fd, std::string *why, int api_fd)
{
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    bool moved = move_listener(&portal_daemon_, portal_fd, false, why);
    // The HTTPS listener is moved even when the plain one failed, which is why `moved` is tested
    // last. When both fail, `why` holds the second reason.
    return move_listener(&api_daemon_, api_fd, true, why) && moved;
}

// The caller holds daemons_mutex_. The slot is emptied before the new daemon starts, so after a
// failed start it holds no listener while the old one finishes its connections. An `fd` of -1
// retires without a successor and counts as success.
bool server::move_listener(MHD_Daemon **slot, int fd, bool tls, std::string *why)
{
    if (*slot) {
        // Its connections may be waiting for notices: it is stopped once they are done.
        int old = MHD_quiesce_daemon(*slot);
        // Quiescing hands the listening socket back, and closing it is then up to the caller.
        if (old >= 0)
            close(old);
        retired_.push_back(*slot);
        *slot = nullptr;
    }
    return fd < 0 || start_daemon(fd, portal_role_.get(), slot, why, tls);
}

// Wakes about every 100 ms, so a deadline may be noticed that much late. stop_mutex_ is released
// during the work, so that stop() can set the flag meanwhile; holding it from the test to the wait
// keeps stop()'s wake-up from being lost.
void server::expiry_loop()
{
    std::unique_lock<std::mutex> lock(stop_mutex_);
    while (!stopping_) {
        stop_cv_.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();
        waiters_.expire();
        stop_finished_listeners();
        lock.lock();
    }
}

// A retired listener takes no new connection, so once it has none it is done.  Stopped
// here, on a thread no listener's callback waits for.
void server::stop_finished_listeners()
{
    // Collected under the lock but stopped after it is released, since stopping a daemon joins its
    // threads and would hold up move_portal. Taking them out of retired_ first keeps stop() from
    // stopping them a second time.
    std::vector<MHD_Daemon *> finished;
    {
        std::lock_guard<std::mutex> lock(daemons_mutex_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            const MHD_DaemonInfo *info = MHD_get_daemon_info(*it, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
            if (info && info->num_connections == 0) {
                finished.push_back(*it);
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (MHD_Daemon *daemon : finished)
        MHD_stop_daemon(daemon);
}

// May be called again, as the destructor does after an explicit stop: the pointers are cleared and
// retired_ is emptied, so the second call finds no daemon.
void server::stop()
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // Joined before the daemons are touched, because the expiry thread stops retired daemons
    // itself and must not be at work on one below.
    if (expiry_.joinable())
        expiry_.join();
    // No notice resumes a connection after this; then every suspended connection is
    // resumed, and none suspends again, before its daemon goes.
    if (notice_daemon_)
        MHD_stop_daemon(notice_daemon_);
    notice_daemon_ = nullptr;
    waiters_.close();
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    for (MHD_Daemon **daemon : {&portal_daemon_, &api_daemon_}) {
        if (*daemon)
            retired_.push_back(*daemon);
        *daemon = nullptr;
    }
    for (MHD_Daemon *daemon : retired_)
        MHD_stop_daemon(daemon);
    retired_.clear();
}

// The file is opened for each line, so a log that was moved away is created anew. When it cannot
// be opened the line is dropped and the notice is still handled.
void server::log_notice(const std::string &target)
{
    std::lock_guard<std::mutex> lock(log_mutex_);
    FILE *f = fopen(config_.notice_log.c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", target.c_str());
    fclose(f);
}

// Hands a result to the request that waits for it: `extra` carries the token that went out with
// that request. The sender gets 200 whether or not the notice could be parsed or a guest was
// waiting.
int server::notice(MHD_Connection *c, request *r)
{
    log_notice(r->target);
    notice_t n;
    if (parse_notice(r->target, &n)) {
        auth_result_t auth;
        sms_result_t sms;
        if (parse_auth_result(n, &auth))
            waiters_.answer(auth.extra, n);
        else if (parse_sms_result(n, &sms))
            waiters_.answer(sms.extra, n);
    }
    return reply(c, MHD_HTTP_OK, "OK", TEXT);
}

std::string server::portal_url(const settings_t &s) const { return "http://" + s.portal_ip + PORTAL_PATH; }

// HTTPS needs both a certificate and a host name; lacking either, the plain address is given.
std::string server::user_portal_url(const settings_t &s) const
{
    if (config_.api_cert_pem.empty() || config_.api_host.empty())
        return portal_url(s);
    return "https://" + config_.api_host + ":" + std::to_string(config_.api_port) + PORTAL_PATH;
}

// Host names are compared without regard to case. An empty name would equal an empty portal_ip, so
// portal() first makes sure that one is configured.
bool server::is_portal_host(const std::string &name, const settings_t &s) const
{
    if (name == s.portal_ip)
        return true;
    for (const std::string &host : config_.portal_hosts)
        if (strcasecmp(host.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

int server::page(MHD_Connection *c, unsigned status, const std::string &file, const slots_t &slots)
{
    std::string text;
    if (!pages_.render(file, slots, &text))
        return reply(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "The portal's pages are missing.\n", TEXT);
    return reply(c, status, text, HTML);
}

// Also reports a refused form or the outcome of a code request, so the status is 200 in those
// cases too; `message` and `phone` fill the page again.
int server::login_form(MHD_Connection *c, const settings_t &s, const std::string &continue_url,
                              const std::string &message, const std::string &phone)
{
    return page(c, MHD_HTTP_OK, login_page_file(login_page_of(s.web_auth_type)),
                {{"url", continue_url}, {"message", message}, {"phone", phone}});
}

// Codes 0 and 6 count as on line; others, such as the -1 from login(), as failed. Success links to
// the continue address or "/". Failure links back to the portal with that address percent-encoded,
// so that portal() reads it as a single `url` value on the next try.
int server::result_page(MHD_Connection *c, int code, const std::string &message,
                               const std::string &continue_url)
{
    bool ok = code == AUTH_RES_OK || code == AUTH_RES_ONLINE;
    std::string back = PORTAL_PATH;
    if (!continue_url.empty())
        back += "?url=" + percent_encode(continue_url);
    return page(c, MHD_HTTP_OK, RESULT_PAGE,
                {{"title", ok ? "You are online" : "Not logged in"},
                 {"message", message},
                 {"link", ok ? (continue_url.empty() ? "/" : continue_url) : back},
                 {"link_text", ok ? "Continue" : "Try again"},
                 {"state", ok ? "ok" : "failed"}});
}

int server::redirect(MHD_Connection *c, const settings_t &s, const std::string &host, request *r)
{
    std::string location = portal_url(s);
    std::string original = "http://" + host + r->target;
    // An address that is too long, or whose host is not a plain name, is left out whole and not
    // cut short. The guest can still log in, but without a page to continue to.
    bool known = !host_name_of(host).empty() && original.size() <= ORIGINAL_URL_MAX;
    // A guest that is on line already comes here only on a connection it opened before its
    // login, which stays diverted: the same URL again, on a new connection, passes.
    if (known && !env_.captive(client_ip(c), portal_url(s)).captive)
        return reply(c, MHD_HTTP_TEMPORARY_REDIRECT, "", HTML, original.c_str(), true);
    if (known)
        location += "?url=" + percent_encode(original);
    std::string body = "<html><body><a href=\"" + html_escape(location) + "\">Log in</a></body></html>\n";
    // The connection is closed: it was diverted to the portal, and a browser that kept it
    // for the same host would come back here after its login.
    return reply(c, MHD_HTTP_FOUND, body, HTML, location.c_str(), true);
}

// The order of the checks matters. Requests for other hosts are redirected before their path is
// looked at, and the style sheet and the captive-portal API come before the test for a portal that
// is off, so they are served in that state too.
int server::portal(MHD_Connection *c, request *r, const char *method)
{
    // One reading serves this whole call, so its checks agree with each other even if the settings
    // change meanwhile.
    settings_t s = env_.settings();
    std::string host = header(c, MHD_HTTP_HEADER_HOST);
    std::string name = host_name_of(host);
    target_t target = split_target(r->target);
    bool post = strcmp(method, MHD_HTTP_METHOD_POST) == 0;

    if (s.portal_on && !s.portal_ip.empty() && !host.empty() && !is_portal_host(name, s))
        return redirect(c, s, host, r);
    if (target.path == "/" + std::string(CSS_FILE)) {
        std::string css;
        if (!pages_.read(CSS_FILE, &css))
            return reply(c, MHD_HTTP_NOT_FOUND, "", TEXT);
        return reply(c, MHD_HTTP_OK, css, "text/css; charset=utf-8");
    }
    if (target.path == CAPTIVE_API_PATH) {
        captive_state_t state;
        state.portal_url = user_portal_url(s);
        state.captive = false;
        if (s.portal_on)
            state = env_.captive(client_ip(c), user_portal_url(s));
        return reply(c, MHD_HTTP_OK, captive_json(state), CAPTIVE_CONTENT_TYPE);
    }
    if (!s.portal_on)
        return page(c, MHD_HTTP_OK, OFF_PAGE, {});
    bool redirect_page = std::find(std::begin(REDIRECT_PAGES), std::end(REDIRECT_PAGES), target.path) !=
                         std::end(REDIRECT_PAGES);
    if (target.path == "/" || target.path == PORTAL_PATH || redirect_page) {
        // The value is decoded before it is checked, so the check sees the address as it will be
        // used. One that fails is dropped, and the form is shown without it.
        const std::string *url = find_pair(target.query, redirect_page ? "data" : "url");
        std::string continue_url = url ? percent_decode(*url, true) : "";
        return login_form(c, s, continue_url_ok(continue_url) ? continue_url : "", "", "");
    }
    // A GET of /login or /sms falls through to the 404.
    if (target.path == "/login" && post)
        return login(c, r, s);
    if (target.path == "/sms" && post)
        return send_code(c, r, s);
    return reply(c, MHD_HTTP_NOT_FOUND, "Not found.\n", TEXT);
}

// Runs on the connection's own loop, so even when an answer resumes the connection at once, access
// cannot run for it before this returns. The callback may hold plain pointers to the request and
// the connection because a suspended request is not completed, and so end does not free it.
int server::wait_for_notice(MHD_Connection *c, request *r, const char *topic, bool ask_again,
                                   const std::function<std::string(const std::string &token)> &payload)
{
    // Suspended before the waiter is registered, so that whatever ends the wait finds the
    // connection suspended.
    r->at = request::stage::waiting;
    admission_.waiting(slot_of(c), true);
    MHD_suspend_connection(c);
    // `n` is null when the wait ends without a notice. The request is filled in before the resume,
    // because the guest's loop may read it on another thread right after.
    std::string token = waiters_.add(config_.wait_ms, [r, c](const notice_t *n) {
        if (n)
            r->notice = *n;
        else
            r->timed_out = true;
        MHD_resume_connection(c);
    });
    if (token.empty()) { // the server stops
        r->timed_out = true;
        MHD_resume_connection(c);
    } else {
        // The token comes from add(), so the text is built after the waiter is in place, and an
        // answer cannot arrive before there is a waiter to take it.
        std::string text = payload(token);
        // A text that was not sent will bring no answer, so its wait is ended early. Otherwise,
        // with wait_ms at 10000, the repeat is due after 5000 ms. It holds a copy of the text but
        // just the pointer to the topic, which is why the topic has to be a literal.
        if (!env_.publish(topic, text))
            waiters_.end(token);
        else if (ask_again) // the same token: whichever answer comes first counts
            waiters_.again_after(token, config_.wait_ms / 2, [this, topic, text] { env_.publish(topic, text); });
    }
    return MHD_YES;
}

// Bad form data and an unknown device are answered at once; the connection is suspended only when
// both the credentials and the MAC address are there.
int server::login(MHD_Connection *c, request *r, const settings_t &s)
{
    pairs_t form = decode_form(r->body);
    std::string url = form_value(form, "url");
    r->continue_url = continue_url_ok(url) ? url : "";
    r->what = request::kind::login;
    credentials_t credentials;
    std::string why;
    if (!credentials_of(login_page_of(s.web_auth_type), form, &credentials, &why))
        return login_form(c, s, r->continue_url, why, form_value(form, "phone"));
    std::string ip = client_ip(c);
    std::string mac = ip.empty() ? "" : env_.mac_of(ip);
    if (mac.empty())
        return result_page(c, -1, NO_MAC, r->continue_url);
    // A login asked twice is answered alike (the guest on line already passes), so it is
    // asked again when the first request may have been lost; a code is not sent twice.
    return wait_for_notice(c, r, "portal.request.auth", true, [&](const std::string &token) {
        // Capturing locals by reference works because wait_for_notice calls this before it returns
        // and keeps the resulting text, not the function.
        return auth_request(credentials, mac, ip, token);
    });
}

// The phone is stored in the request so that the form shown after the wait has it filled in again.
// A number that fails the check is not put back into the form.
int server::send_code(MHD_Connection *c, request *r, const settings_t &s)
{
    pairs_t form = decode_form(r->body);
    std::string url = form_value(form, "url");
    r->continue_url = continue_url_ok(url) ? url : "";
    r->what = request::kind::sms;
    r->phone = form_value(form, "phone");
    if (!phone_ok(r->phone))
        return login_form(c, s, r->continue_url, "Please enter your phone number (digits only, at most 16).", "");
    return wait_for_notice(c, r, "auth.send.sms", false,
                           [&](const std::string &token) { return sms_request(token, r->phone); });
}

// Runs on the guest's loop after the resume. The notice is parsed only if the wait did not time
// out, and one of the wrong kind counts as no answer. An SMS result leads back to the form, for
// which the settings are read anew, as they may have changed during the wait.
int server::answered(MHD_Connection *c, request *r)
{
    if (r->what == request::kind::sms) {
        sms_result_t sms;
        std::string message = !r->timed_out && parse_sms_result(r->notice, &sms) ? sms_result_message(sms.result)
                                                                                 : NO_ANSWER;
        return login_form(c, env_.settings(), r->continue_url, message, r->phone);
    }
    auth_result_t auth;
    if (r->timed_out || !parse_auth_result(r->notice, &auth))
        return result_page(c, AUTH_RES_TIEOUT, NO_ANSWER, r->continue_url);
    return result_page(c, auth.code, auth_result_message(auth.code), r->continue_url);
}

} // namespace portal_web
