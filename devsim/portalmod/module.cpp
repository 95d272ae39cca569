#include "devsim/portalmod/module.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "platform/devroot.h"
#include "platform/host/km_wire.h"
#include "platform/host/neighbours.h"
#include "devsim/portalmod/entries.h"
#include "devsim/portalmod/names.h"

namespace portalmod {

namespace {

constexpr size_t PEERS_MAX = 64;
constexpr size_t CALLS_MAX = 100000;
constexpr size_t WHITE_MAX = 4096; // entries of one white list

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

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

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

// Addresses in numeric order, MACs in text order.
bool address_less(const std::string &a, const std::string &b)
{
    struct in_addr x = {}, y = {};
    if (inet_pton(AF_INET, a.c_str(), &x) == 1 && inet_pton(AF_INET, b.c_str(), &y) == 1)
        return ntohl(x.s_addr) < ntohl(y.s_addr);
    return a < b;
}

std::vector<std::string> sorted(const std::unordered_set<std::string> &values)
{
    std::vector<std::string> out(values.begin(), values.end());
    std::sort(out.begin(), out.end(), address_less);
    return out;
}

void add_strings(cJSON *object, const char *key, const std::vector<std::string> &values)
{
    cJSON *list = cJSON_AddArrayToObject(object, key);
    for (const std::string &value : values)
        cJSON_AddItemToArray(list, cJSON_CreateString(value.c_str()));
}

// The module's options, as modprobe takes a kernel module's: lines "options portal
// <name>=<value>...".  A lab turns the device guard off with "guard=0"; the portal's own
// rules stay.
constexpr const char *OPTIONS_PATH = "/etc/modprobe.d/portal.conf";
constexpr size_t OPTIONS_MAX = 4096;

bool guard_option(const std::string &options)
{
    bool guard = true;
    std::istringstream lines(options);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, module;
        if (!(words >> word >> module) || word != "options" || module != "portal")
            continue;
        while (words >> word)
            if (word.rfind("guard=", 0) == 0)
                guard = word != "guard=0";
    }
    return guard;
}

} // namespace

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

portal_module::portal_module(host::unique_fd lock, host::unique_fd listen_fd, std::string socket_path)
    : lock_(std::move(lock)), listen_(std::move(listen_fd)), socket_path_(std::move(socket_path))
{
}

// Only in the network namespace the device made for itself (recorded in var/run/netns),
// never in the machine's own.
void portal_module::load()
{
    std::string recorded, current(64, '\0');
    host::read_file(dev_path("/var/run/netns"), 256, recorded);
    while (!recorded.empty() && isspace((unsigned char)recorded.back()))
        recorded.pop_back();
    ssize_t n = readlink("/proc/self/ns/net", &current[0], current.size());
    current.resize(n > 0 ? (size_t)n : 0);
    std::string options;
    host::read_file(dev_path(OPTIONS_PATH), OPTIONS_MAX, options);
    content_.guard = guard_option(options);
    if (recorded.empty() || recorded != current)
        not_enforcing_ = "not in the device's own network namespace (var/run/netns)";
    else if (!table_.open(&not_enforcing_))
        not_enforcing_ = "nftables cannot be used here: " + not_enforcing_;
    if (not_enforcing_.empty())
        fprintf(stderr, "portalmod: enforcing with the nftables table \"%s\"\n", TABLE);
    else
        fprintf(stderr, "portalmod: %s; the module only records what it is told\n", not_enforcing_.c_str());
}

int portal_module::refused(const char *what)
{
    fprintf(stderr, "portalmod: nftables refused %s: %s\n", what, table_.last_error().c_str());
    return EIO;
}

int portal_module::change_rules(const std::function<void(portal_content &)> &change)
{
    portal_content next = content_;
    change(next);
    if (table_.active() && !table_.rebuild(next))
        return refused("the table");
    content_ = std::move(next);
    return 0;
}

std::vector<std::string> portal_module::url_addresses(const std::vector<std::string> &urls)
{
    std::vector<std::string> out;
    for (const std::string &url : urls)
        for (const std::string &address : resolve_host(url_host(url)))
            if (std::find(out.begin(), out.end(), address) == out.end())
                out.push_back(address);
    return out;
}

int portal_module::clear_white(const cJSON *doc)
{
    const cJSON *entries = nullptr;
    const char *type = white_type(doc, &entries);
    if (!type || cJSON_GetArraySize(entries) != 0)
        return EINVAL;
    bool url = strcmp(type, "Url") == 0;
    const char *set = url ? "white_url" : strcmp(type, "Ip") == 0 ? "white_ip" : "white_mac";
    if (table_.active() && !table_.set_white(set, {}))
        return refused("a white list");
    (url ? content_.white_url : strcmp(type, "Ip") == 0 ? content_.white_ip : content_.white_mac).clear();
    if (url)
        content_.url_addresses.clear();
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
    std::string value;
    std::vector<std::string> *list = nullptr;
    std::vector<std::string> addresses; // what goes into the set
    const char *set = nullptr;
    if (strcmp(type, "Ip") == 0) {
        value = canonical_ipv4(text);
        list = &content_.white_ip;
        set = "white_ip";
        addresses = {value};
    } else if (strcmp(type, "Mac") == 0) {
        value = valid_mac(text) ? text : "";
        list = &content_.white_mac;
        set = "white_mac";
        addresses = {value};
    } else {
        value = valid_url_entry(text) ? text : "";
        list = &content_.white_url;
        set = "white_url";
        addresses = url_addresses({value});
    }
    if (value.empty())
        return EINVAL;
    if (std::find(list->begin(), list->end(), value) != list->end())
        return 0;
    if (list->size() >= WHITE_MAX)
        return ENOSPC;
    for (const std::string &address : addresses)
        if (table_.active() && !table_.add_white(set, address))
            return refused("a white-list entry");
    list->push_back(value);
    if (list == &content_.white_url)
        for (const std::string &address : addresses)
            if (std::find(content_.url_addresses.begin(), content_.url_addresses.end(), address) ==
                content_.url_addresses.end())
                content_.url_addresses.push_back(address);
    return 0;
}

int portal_module::add_user(const cJSON *doc)
{
    const cJSON *temp = cJSON_GetObjectItemCaseSensitive(doc, "Temp");
    if (!cJSON_IsBool(temp))
        return EINVAL;
    bool is_temp = cJSON_IsTrue(temp);
    std::string ip = canonical_ipv4(string_member(doc, "Ip"));
    if (ip.empty() && is_temp)
        ip = canonical_mac(string_member(doc, "Ip"));
    if (ip.empty())
        return EINVAL;
    if (content_.users.size() >= USERS_MAX && content_.users.find(ip) == content_.users.end())
        return ENOSPC;
    if (table_.active() && !table_.add_user(content_, ip, is_temp, is_temp ? "" : host::neighbour_mac(ip, GUEST_IF)))
        return refused("a user");
    content_.users[ip] = is_temp;
    return 0;
}

int portal_module::del_user(const cJSON *doc)
{
    std::string ip = canonical_ipv4(string_member(doc, "Ip"));
    if (ip.empty())
        return EINVAL;
    if (table_.active() && !table_.del_user(ip))
        return refused("a user's removal");
    content_.users.erase(ip);
    return 0;
}

int portal_module::clear_users(const cJSON *)
{
    if (table_.active() && !table_.clear_users())
        return refused("the removal of every user");
    content_.users.clear();
    return 0;
}

int portal_module::set_timer(const cJSON *doc, const char *key, long long portal_content::*timer)
{
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(doc, key);
    if (!cJSON_IsNumber(value) || value->valuedouble < -2147483648.0 || value->valuedouble > 2147483647.0)
        return EINVAL;
    long long seconds = (long long)value->valuedouble;
    return change_rules([&](portal_content &c) { c.*timer = seconds; });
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
    if (!cJSON_IsNumber(port) || port->valuedouble < 1 || port->valuedouble > 65535 || !valid_ifname(ifname) ||
        !ip || strlen(ip) > 15 || !url || strlen(url) > 63)
        return EINVAL;
    redirect_entry added{port->valueint, ifname, ip, url};
    return change_rules([&](portal_content &c) { c.redirects.push_back(added); });
}

// Re-reads the names of the URL white list; the set follows when they changed.
void portal_module::refresh_urls()
{
    std::vector<std::string> addresses = url_addresses(content_.white_url);
    if (addresses == content_.url_addresses)
        return;
    if (table_.active() && !table_.set_white("white_url", addresses)) {
        refused("the URL white list");
        return;
    }
    content_.url_addresses = std::move(addresses);
}

// Passes whose elements timed out: an aged authorised user is reported off line, an
// ended temporary pass is only forgotten.
void portal_module::poll_users()
{
    std::unordered_set<std::string> users, temp;
    if (!table_.elements("users", users) || !table_.elements("temp", temp) || !table_.elements("temp_mac", temp))
        return;
    bool aged = false;
    for (auto it = content_.users.begin(); it != content_.users.end();) {
        if ((it->second ? temp : users).count(it->first)) {
            ++it;
            continue;
        }
        if (!it->second) {
            aged = true;
            json_ptr event(cJSON_CreateObject());
            cJSON_AddStringToObject(event.get(), "Ip", it->first.c_str());
            cJSON_AddStringToObject(event.get(), "Reason", "aging");
            push_event(event.get());
        }
        it = content_.users.erase(it);
    }
    // An aged user's address is bound to no MAC any more.
    if (aged && !table_.unbind_all_but(users))
        refused("the bindings of aged users");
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

int portal_module::push_event(const cJSON *event)
{
    return push(std::string(km_wire::EVENT_KIND) + "\n" + print_compact(event));
}

// The users as nftables holds them when it enforces, else as recorded.
void portal_module::add_held_users(cJSON *root)
{
    std::unordered_set<std::string> users, temp;
    if (table_.active()) {
        table_.elements("users", users);
        table_.elements("temp", temp);
        table_.elements("temp_mac", temp);
    } else {
        for (const auto &user : content_.users)
            (user.second ? temp : users).insert(user.first);
    }
    std::unordered_set<std::string> all(users);
    all.insert(temp.begin(), temp.end());
    cJSON *list = cJSON_AddArrayToObject(root, "Users");
    for (const std::string &ip : sorted(all)) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddItemToArray(list, item);
        cJSON_AddStringToObject(item, "Ip", ip.c_str());
        cJSON_AddBoolToObject(item, "Temp", temp.count(ip) && !users.count(ip));
    }
}

// The IP and MAC lists as nftables holds them when it enforces; the URL texts, which
// nftables holds no form of, as recorded (their addresses are in the table).
void portal_module::add_white_lists(cJSON *root)
{
    cJSON *white = cJSON_AddObjectToObject(root, "White");
    if (table_.active()) {
        std::unordered_set<std::string> ips, macs;
        table_.elements("white_ip", ips);
        table_.elements("white_mac", macs);
        add_strings(white, "Ip", sorted(ips));
        add_strings(white, "Mac", sorted(macs));
    } else {
        add_strings(white, "Ip", content_.white_ip);
        add_strings(white, "Mac", content_.white_mac);
    }
    add_strings(white, "Url", content_.white_url);
}

std::string portal_module::state_json()
{
    json_ptr state(cJSON_CreateObject());
    cJSON *root = state.get();
    cJSON_AddBoolToObject(root, "Enabled", content_.enabled);
    cJSON_AddBoolToObject(root, "Held", table_.held());
    cJSON_AddBoolToObject(root, "AccessPointAuth", content_.ap_auth);
    cJSON_AddNumberToObject(root, "ExpireTime", (double)content_.expire_time);
    cJSON_AddNumberToObject(root, "AgingTime", (double)content_.aging_time);
    add_held_users(root);
    add_white_lists(root);
    cJSON *rd = cJSON_AddArrayToObject(root, "InterfaceAuthInfo");
    for (const redirect_entry &entry : content_.redirects) {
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
    cJSON_AddNumberToObject(root, "Connections", (double)peers_.size() - listeners);
    cJSON_AddBoolToObject(root, "Enforcing", table_.active());
    if (table_.active()) {
        cJSON_AddBoolToObject(root, "Guard", content_.guard);
        cJSON *listing = table_.list();
        if (listing)
            cJSON_AddItemToObject(root, "Nftables", listing);
    } else {
        cJSON_AddStringToObject(root, "NotEnforcing", not_enforcing_.c_str());
    }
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
            if (canonical_ipv4(payload.c_str()).empty())
                return EINVAL;
            event.reset(cJSON_CreateObject());
            cJSON_AddStringToObject(event.get(), "Ip", payload.c_str());
        } else {
            event.reset(cJSON_ParseWithLength(payload.data(), payload.size()));
        }
        if (!cJSON_IsObject(event.get()))
            return EINVAL;
        text = std::to_string(push_event(event.get()));
    } else if (op == "fail") {
        return handle_fail(payload, text);
    } else if (op == "unload") {
        unload();
    } else {
        return EOPNOTSUPP;
    }
    return 0;
}

// A control connection may carry any number of calls, one answer each; an event
// connection only receives once it is one.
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
    if (answer.size() > km_wire::ANSWER_MAX)
        answer = std::to_string(EMSGSIZE) + "\nanswer too long";
    return send_answer(p, answer) && !done_;
}

// An answer in parts of at most one message each (km_wire.h); false when the peer does
// not take it within its send time-out.
bool portal_module::send_answer(peer &p, const std::string &answer)
{
    std::string more = std::string(km_wire::MORE_KIND) + "\n";
    size_t chunk = km_wire::MESSAGE_MAX - more.size();
    for (size_t pos = 0;;) {
        bool last = answer.size() - pos <= km_wire::MESSAGE_MAX;
        std::string message = last ? answer.substr(pos) : more + answer.substr(pos, chunk);
        if (send(p.fd.get(), message.data(), message.size(), MSG_NOSIGNAL) != (ssize_t)message.size())
            return false;
        if (last)
            return true;
        pos += chunk;
    }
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
    // A peer that does not read its answer holds the module up for this long at most.
    struct timeval tv = {km_wire::ANSWER_TIMEOUT_S, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    peers_.push_back({std::move(fd), false});
}

bool portal_module::socket_still_there()
{
    struct stat st;
    return stat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Removal: the rules go (or hold every guest, with the portal on: nft_table.h), every
// connection breaks, the socket goes, and a new load may begin at once.
void portal_module::unload()
{
    table_.unload(content_);
    for (peer &p : peers_)
        if (p.listener)
            p.fd.reset();
    listen_.reset();
    unlink(socket_path_.c_str());
    lock_.reset();
    done_ = true;
}

void portal_module::run(const volatile sig_atomic_t &stop)
{
    while (!done_ && !stop) {
        long long now = now_ms();
        if (table_.active() && now >= next_poll_ms_) {
            // Elements time out only under one of the two timers.
            if (!content_.users.empty() && (content_.aging_time > 0 || content_.expire_time > 0))
                poll_users();
            next_poll_ms_ = now + POLL_MS;
        }
        if (table_.active() && now >= next_refresh_ms_) {
            refresh_urls();
            next_refresh_ms_ = now + URL_REFRESH_S * 1000LL;
        }
        std::vector<struct pollfd> fds;
        fds.push_back({listen_.get(), POLLIN, 0});
        for (const peer &p : peers_)
            fds.push_back({p.fd.get(), POLLIN, 0});
        int n = poll(fds.data(), fds.size(), table_.active() ? POLL_MS : 1000);
        if (n < 0 && errno != EINTR)
            break;
        if (n == 0 && !socket_still_there())
            break;
        if (n <= 0)
            continue;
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
    // Stopped, not removed: the device or the service stops, and no rule stays behind.
    if (!done_)
        table_.remove();
}

} // namespace portalmod
