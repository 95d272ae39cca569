// Stand-in for the kernel portal module of a simulated device, and its control command.
//
//   portalmod serve <root>                 the module process itself, started empty by
//                                          insmod (tools/devbin/insmod)
//   portalmod unload <root>                remove it (what rmmod does); exit 2 when it is
//                                          not loaded
//   portalmod state <root>                 print what the module holds, as JSON
//   portalmod calls <root>                 print the calls received, one a line, in order:
//                                          "<call>[ <document>][ -> failed]"
//   portalmod clear-calls <root>           forget the calls received so far
//   portalmod kick <root> <ip>             report the client <ip> gone off line
//   portalmod event <root> <json>          send the event document <json> as it is
//   portalmod fail <root> <call> [count]   refuse the next <count> (default 1) calls of
//                                          <call> ("km_portal_" may be left out); count 0
//                                          stops refusing.  For km_portal_user_rcv_msg the
//                                          next <count> receives of every listener fail.
//
// <root> is the device root ("" for the real paths).  The module keeps exactly what the
// documents set: authorised users with their temporary mark, the IP, MAC and URL white
// lists, the redirect entries, the portal and access-point switches and the two timers.
// It refuses a document without the members its call reads.  Removing the module closes
// every event connection, so their readers get an error, as after a real module reload.
// The module also ends by itself when its socket file disappears (its device root was
// removed), so a crashed test leaves no process behind for long.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/host/km_wire.h"

namespace {

constexpr const char *LOCK_PATH = "/var/run/portal_module.lock";
constexpr const char *LOG_PATH = "/var/run/portal_module.log";
constexpr size_t PEERS_MAX = 64;
constexpr size_t CALLS_MAX = 100000;
constexpr size_t TEXT_MAX = 255;
constexpr int EXIT_NOT_LOADED = 2; // also "already loaded", for serve

struct json_free {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_free>;

std::string print_compact(const cJSON *item)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text ? text.get() : std::string();
}

std::string print_formatted(const cJSON *item)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_Print(item), cJSON_free);
    return text ? text.get() : std::string();
}

bool valid_ipv4(const char *text)
{
    struct in_addr addr;
    return text && strlen(text) <= 15 && inet_pton(AF_INET, text, &addr) == 1;
}

bool valid_mac(const char *text)
{
    if (!text || strlen(text) != 17)
        return false;
    for (int i = 0; i < 17; i++) {
        bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !isxdigit((unsigned char)text[i]))
            return false;
    }
    return true;
}

bool valid_text(const char *text) { return text && text[0] && strlen(text) <= TEXT_MAX; }

const char *string_member(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The list type named by a white-list document's "Type", with its entry array.
const char *white_type(const cJSON *doc, const cJSON **entries)
{
    const cJSON *types = cJSON_GetObjectItemCaseSensitive(doc, "Type");
    if (!cJSON_IsArray(types) || cJSON_GetArraySize(types) != 1)
        return nullptr;
    const cJSON *type = cJSON_GetArrayItem(types, 0);
    if (!cJSON_IsString(type))
        return nullptr;
    const char *name = type->valuestring;
    if (strcmp(name, "Ip") != 0 && strcmp(name, "Mac") != 0 && strcmp(name, "Url") != 0)
        return nullptr;
    *entries = cJSON_GetObjectItemCaseSensitive(doc, name);
    return cJSON_IsArray(*entries) ? name : nullptr;
}

struct rd_entry {
    int port;
    std::string ifname, ip, url;
};

struct peer {
    host::unique_fd fd;
    bool listener = false;
};

class portal_module {
public:
    portal_module(host::unique_fd lock, host::unique_fd listen_fd, std::string socket_path)
        : lock_(std::move(lock)), listen_(std::move(listen_fd)), socket_path_(std::move(socket_path))
    {
        white_["Ip"];
        white_["Mac"];
        white_["Url"];
    }
    void run();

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
    int clear_users(const cJSON *) { users_.clear(); return 0; }
    int enable(const cJSON *) { enabled_ = true; return 0; }
    int disable(const cJSON *) { enabled_ = false; return 0; }
    int ap_enable(const cJSON *) { ap_auth_ = true; return 0; }
    int ap_disable(const cJSON *) { ap_auth_ = false; return 0; }
    int set_expire(const cJSON *doc) { return set_timer(doc, "ExpireTime", expire_time_); }
    int set_aging(const cJSON *doc) { return set_timer(doc, "AgingTime", aging_time_); }
    int set_timer(const cJSON *doc, const char *key, long long &timer);
    int clear_rd(const cJSON *) { rd_.clear(); return 0; }
    int add_rd(const cJSON *doc);
    int open_events(const cJSON *) { return 0; }

    void accept_peer();
    bool serve(peer &p); // false: close the connection
    int handle(const std::string &op, const std::string &payload, peer &p, std::string &text);
    int handle_call(const km_call &call, const std::string &payload);
    int handle_fail(const std::string &payload, std::string &text);
    int push(const std::string &message);
    void record(const std::string &line);
    std::string state_json();
    bool socket_still_there();
    void unload();

    host::unique_fd lock_, listen_;
    std::string socket_path_;
    std::vector<peer> peers_;
    bool done_ = false;

    bool enabled_ = false, ap_auth_ = false;
    long long expire_time_ = 0, aging_time_ = 0;
    std::vector<std::pair<std::string, bool>> users_; // address, temporary; by first authorisation
    std::map<std::string, std::vector<std::string>> white_;
    std::vector<rd_entry> rd_;
    std::map<std::string, int> failing_;
    std::vector<std::string> calls_;
};

const portal_module::km_call portal_module::CALLS[] = {
    {"km_portal_clear_white_list", true, &portal_module::clear_white},
    {"km_portal_add_white_list", true, &portal_module::add_white},
    {"km_portal_add_auth_user", true, &portal_module::add_user},
    {"km_portal_del_auth_user", true, &portal_module::del_user},
    {"km_portal_clear_auth_user", false, &portal_module::clear_users},
    {"km_portal_enable", false, &portal_module::enable},
    {"km_portal_disable", false, &portal_module::disable},
    {"km_portal_accesspoint_auth_enable", false, &portal_module::ap_enable},
    {"km_portal_accesspoint_auth_disable", false, &portal_module::ap_disable},
    {"km_portal_set_expire_time", true, &portal_module::set_expire},
    {"km_portal_set_aging_time", true, &portal_module::set_aging},
    {"km_portal_clear_interface_auth_info", false, &portal_module::clear_rd},
    {"km_portal_add_interface_auth_info", true, &portal_module::add_rd},
    {km_wire::EVENT_OPEN, false, &portal_module::open_events},
};

int portal_module::clear_white(const cJSON *doc)
{
    const cJSON *entries = nullptr;
    const char *type = white_type(doc, &entries);
    if (!type || cJSON_GetArraySize(entries) != 0)
        return EINVAL;
    white_[type].clear();
    return 0;
}

int portal_module::add_white(const cJSON *doc)
{
    const cJSON *entries = nullptr;
    const char *type = white_type(doc, &entries);
    if (!type || cJSON_GetArraySize(entries) != 1)
        return EINVAL;
    const cJSON *entry = cJSON_GetArrayItem(entries, 0);
    const char *text = cJSON_IsString(entry) ? entry->valuestring : nullptr;
    bool valid = strcmp(type, "Ip") == 0 ? valid_ipv4(text) : strcmp(type, "Mac") == 0 ? valid_mac(text) : valid_text(text);
    if (!valid)
        return EINVAL;
    std::vector<std::string> &list = white_[type];
    for (const std::string &known : list)
        if (known == text)
            return 0;
    list.emplace_back(text);
    return 0;
}

int portal_module::add_user(const cJSON *doc)
{
    const char *ip = string_member(doc, "Ip");
    const cJSON *temp = cJSON_GetObjectItemCaseSensitive(doc, "Temp");
    if (!valid_ipv4(ip) || !cJSON_IsBool(temp))
        return EINVAL;
    for (auto &user : users_)
        if (user.first == ip) {
            user.second = cJSON_IsTrue(temp);
            return 0;
        }
    users_.emplace_back(ip, cJSON_IsTrue(temp));
    return 0;
}

int portal_module::del_user(const cJSON *doc)
{
    const char *ip = string_member(doc, "Ip");
    if (!valid_ipv4(ip))
        return EINVAL;
    for (auto it = users_.begin(); it != users_.end(); ++it)
        if (it->first == ip) {
            users_.erase(it);
            break;
        }
    return 0;
}

int portal_module::set_timer(const cJSON *doc, const char *key, long long &timer)
{
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(doc, key);
    if (!cJSON_IsNumber(value) || value->valuedouble < -2147483648.0 || value->valuedouble > 2147483647.0)
        return EINVAL;
    timer = (long long)value->valuedouble;
    return 0;
}

int portal_module::add_rd(const cJSON *doc)
{
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(doc, "InterfaceAuthInfo");
    if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) != 1)
        return EINVAL;
    const cJSON *entry = cJSON_GetArrayItem(list, 0);
    const cJSON *port = cJSON_GetObjectItemCaseSensitive(entry, "RedirectPort");
    const char *ifname = string_member(entry, "Interface");
    const char *ip = string_member(entry, "Ip");
    const char *url = string_member(entry, "Url");
    if (!cJSON_IsNumber(port) || port->valuedouble < 0 || port->valuedouble > 65535 || !ifname ||
        strlen(ifname) > 29 || !ip || !url || strlen(url) > 63)
        return EINVAL;
    rd_.push_back({port->valueint, ifname, ip, url});
    return 0;
}

void portal_module::record(const std::string &line)
{
    if (calls_.size() < CALLS_MAX)
        calls_.push_back(line);
}

int portal_module::handle_call(const km_call &call, const std::string &payload)
{
    json_ptr doc;
    std::string line = call.name;
    if (call.takes_document) {
        doc.reset(cJSON_ParseWithLength(payload.data(), payload.size()));
        line += " " + (doc ? print_compact(doc.get()) : payload);
    }
    int status = 0;
    auto failing = failing_.find(call.name);
    if (failing != failing_.end()) {
        status = EIO;
        if (--failing->second <= 0)
            failing_.erase(failing);
    } else if (call.takes_document && !cJSON_IsObject(doc.get())) {
        status = EINVAL;
    } else {
        status = (this->*call.apply)(doc.get());
    }
    record(status == 0 ? line : line + " -> failed");
    return status;
}

// "<call> [count]": arms (or with count 0 disarms) the refusal of a call.
int portal_module::handle_fail(const std::string &payload, std::string &text)
{
    std::string name = payload.substr(0, payload.find(' '));
    std::string count_text = name.size() < payload.size() ? payload.substr(name.size() + 1) : "1";
    if (name.compare(0, 3, "km_") != 0)
        name = "km_portal_" + name;
    char *end = nullptr;
    long count = strtol(count_text.c_str(), &end, 10);
    if (count_text.empty() || *end != '\0' || count < 0 || count > 1000000) {
        text = "bad count";
        return EINVAL;
    }
    if (name == "km_portal_user_rcv_msg") {
        int reached = 0;
        for (long i = 0; i < count; i++)
            reached = push(std::string(km_wire::ERROR_KIND) + "\n" + std::to_string(EIO));
        text = std::to_string(reached);
        return 0;
    }
    for (const km_call &call : CALLS)
        if (name == call.name) {
            if (count == 0)
                failing_.erase(name);
            else
                failing_[name] = (int)count;
            return 0;
        }
    text = "unknown call " + name;
    return EINVAL;
}

// Sends `message` to every event listener; the number of listeners it reached.
int portal_module::push(const std::string &message)
{
    int reached = 0;
    for (peer &p : peers_)
        if (p.listener && send(p.fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                              (ssize_t)message.size())
            reached++;
    return reached;
}

std::string portal_module::state_json()
{
    json_ptr state(cJSON_CreateObject());
    cJSON *root = state.get();
    cJSON_AddBoolToObject(root, "Enabled", enabled_);
    cJSON_AddBoolToObject(root, "AccessPointAuth", ap_auth_);
    cJSON_AddNumberToObject(root, "ExpireTime", (double)expire_time_);
    cJSON_AddNumberToObject(root, "AgingTime", (double)aging_time_);
    cJSON *users = cJSON_AddArrayToObject(root, "Users");
    for (const auto &user : users_) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddItemToArray(users, item);
        cJSON_AddStringToObject(item, "Ip", user.first.c_str());
        cJSON_AddBoolToObject(item, "Temp", user.second);
    }
    cJSON *white = cJSON_AddObjectToObject(root, "White");
    for (const char *type : {"Ip", "Mac", "Url"}) {
        cJSON *list = cJSON_AddArrayToObject(white, type);
        for (const std::string &entry : white_[type])
            cJSON_AddItemToArray(list, cJSON_CreateString(entry.c_str()));
    }
    cJSON *rd = cJSON_AddArrayToObject(root, "InterfaceAuthInfo");
    for (const rd_entry &entry : rd_) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddItemToArray(rd, item);
        cJSON_AddNumberToObject(item, "RedirectPort", entry.port);
        cJSON_AddStringToObject(item, "Interface", entry.ifname.c_str());
        cJSON_AddStringToObject(item, "Ip", entry.ip.c_str());
        cJSON_AddStringToObject(item, "Url", entry.url.c_str());
    }
    int listeners = 0;
    for (const peer &p : peers_)
        listeners += p.listener;
    cJSON_AddNumberToObject(root, "Listeners", listeners);
    return print_formatted(root);
}

int portal_module::handle(const std::string &op, const std::string &payload, peer &p, std::string &text)
{
    for (const km_call &call : CALLS)
        if (op == call.name) {
            int status = handle_call(call, payload);
            if (status == 0 && op == km_wire::EVENT_OPEN)
                p.listener = true;
            return status;
        }
    if (op == "state") {
        text = state_json();
    } else if (op == "calls") {
        for (const std::string &line : calls_)
            text += line + "\n";
    } else if (op == "clear-calls") {
        calls_.clear();
    } else if (op == "kick" || op == "event") {
        json_ptr event;
        if (op == "kick") {
            if (!valid_ipv4(payload.c_str()))
                return EINVAL;
            event.reset(cJSON_CreateObject());
            cJSON_AddStringToObject(event.get(), "Ip", payload.c_str());
        } else {
            event.reset(cJSON_ParseWithLength(payload.data(), payload.size()));
        }
        if (!cJSON_IsObject(event.get()))
            return EINVAL;
        text = std::to_string(push(std::string(km_wire::EVENT_KIND) + "\n" + print_compact(event.get())));
    } else if (op == "fail") {
        return handle_fail(payload, text);
    } else if (op == "unload") {
        unload();
    } else {
        return EOPNOTSUPP;
    }
    return 0;
}

bool portal_module::serve(peer &p)
{
    std::vector<char> buffer(km_wire::MESSAGE_MAX + 1);
    ssize_t n = recv(p.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0 || p.listener || (size_t)n > km_wire::MESSAGE_MAX)
        return false; // gone, or a listener talking, or too long: drop it
    std::string op, payload, text;
    km_wire::split_message(std::string(buffer.data(), (size_t)n), op, payload);
    int status = handle(op, payload, p, text);
    std::string answer = std::to_string(status) + "\n" + text;
    if (answer.size() > km_wire::MESSAGE_MAX)
        answer = std::to_string(EMSGSIZE) + "\nanswer too long";
    send(p.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return p.listener;
}

void portal_module::accept_peer()
{
    host::unique_fd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid())
        return;
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != getuid() && cred.uid != 0))
        return;
    if (peers_.size() >= PEERS_MAX)
        return;
    peers_.push_back({std::move(fd), false});
}

bool portal_module::socket_still_there()
{
    struct stat st;
    return stat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Removal: every connection breaks, the socket goes, and a new load may begin at once.
void portal_module::unload()
{
    for (peer &p : peers_)
        if (p.listener)
            p.fd.reset();
    listen_.reset();
    unlink(socket_path_.c_str());
    lock_.reset();
    done_ = true;
}

void portal_module::run()
{
    while (!done_) {
        std::vector<struct pollfd> fds;
        fds.push_back({listen_.get(), POLLIN, 0});
        for (const peer &p : peers_)
            fds.push_back({p.fd.get(), POLLIN, 0});
        int n = poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR)
            break;
        if (n == 0 && !socket_still_there())
            break;
        std::vector<bool> keep(peers_.size(), true);
        for (size_t i = 0; i < peers_.size() && !done_; i++)
            if (fds[i + 1].revents)
                keep[i] = serve(peers_[i]);
        if (done_)
            break;
        std::vector<peer> kept;
        for (size_t i = 0; i < peers_.size(); i++)
            if (keep[i])
                kept.push_back(std::move(peers_[i]));
        peers_ = std::move(kept);
        if (fds[0].revents & POLLIN)
            accept_peer();
    }
}

host::unique_fd listen_on(const std::string &path)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "portalmod: socket path too long: %s\n", path.c_str());
        return host::unique_fd();
    }
    memcpy(addr.sun_path, path.data(), path.size());
    unlink(path.c_str());
    host::unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    mode_t old_mask = umask(077);
    bool ok = fd.valid() && bind(fd.get(), (const struct sockaddr *)&addr, sizeof addr) == 0 &&
              listen(fd.get(), 64) == 0;
    umask(old_mask);
    if (!ok) {
        fprintf(stderr, "portalmod: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        fd.reset();
    }
    return fd;
}

// The module process (what insmod starts, in the background): says "ready" on standard
// output once it accepts calls, or "busy" when a module is loaded already, then closes
// standard output and serves until it is removed.
int serve()
{
    std::string lock_path = dev_path(LOCK_PATH), socket_path = dev_path(km_wire::SOCKET_PATH);
    if (!host::make_parent_dirs(lock_path)) {
        fprintf(stderr, "portalmod: cannot create the folder of %s\n", lock_path.c_str());
        return 1;
    }
    host::unique_fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid())
        return 1;
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return 1;
        printf("busy\n");
        return EXIT_NOT_LOADED;
    }
    host::unique_fd listen_fd = listen_on(socket_path);
    if (!listen_fd.valid())
        return 1;
    setsid();
    signal(SIGPIPE, SIG_IGN);
    host::unique_fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    host::unique_fd log_fd(open(dev_path(LOG_PATH).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (log_fd.valid())
        dup2(log_fd.get(), 2);
    printf("ready\n");
    fflush(stdout);
    if (null_fd.valid()) {
        dup2(null_fd.get(), 0);
        dup2(null_fd.get(), 1);
    }
    null_fd.reset();
    log_fd.reset();
    portal_module module(std::move(lock), std::move(listen_fd), socket_path);
    module.run();
    return 0;
}

int control(const char *op, const std::string &payload)
{
    std::string text;
    int status = km_wire::request(op, payload, &text);
    if (status == ENOENT || status == ECONNREFUSED) {
        fprintf(stderr, "portalmod: the portal module is not loaded\n");
        return EXIT_NOT_LOADED;
    }
    if (status != 0) {
        fprintf(stderr, "portalmod: %s refused: %s%s%s\n", op, strerror(status), text.empty() ? "" : ": ",
                text.c_str());
        return 1;
    }
    if (strcmp(op, "kick") == 0 || strcmp(op, "event") == 0)
        printf("%s listener(s) reached\n", text.c_str());
    else if (!text.empty())
        printf("%s%s", text.c_str(), text.back() == '\n' ? "" : "\n");
    return 0;
}

int usage()
{
    fprintf(stderr,
            "usage: portalmod serve|unload|state|calls|clear-calls <root>\n"
            "       portalmod kick <root> <ip>\n"
            "       portalmod event <root> <json object>\n"
            "       portalmod fail <root> <call> [count]\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    // The host platform puts every device path under DEVICE_ROOT.
    setenv("DEVICE_ROOT", argv[2], 1);
    if (cmd == "serve" && argc == 3)
        return serve();
    if ((cmd == "unload" || cmd == "state" || cmd == "calls" || cmd == "clear-calls") && argc == 3)
        return control(cmd.c_str(), "");
    if ((cmd == "kick" || cmd == "event") && argc == 4)
        return control(cmd.c_str(), argv[3]);
    if (cmd == "fail" && (argc == 4 || argc == 5))
        return control("fail", std::string(argv[3]) + (argc == 5 ? std::string(" ") + argv[4] : ""));
    return usage();
}
