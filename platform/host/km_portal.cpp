// The kernel-module API library of the portal module, speaking to the stand-in module
// process over the socket described in km_wire.h.  The control calls share one
// connection, made at the first call and made again when the module was reloaded; a
// mutex keeps their exchanges whole, whichever threads call.
#include "platform/km_portal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devroot.h"
#include "platform/host/km_wire.h"
#include "platform/host/unix_socket.h"

namespace {

struct json_text_free {
    void operator()(char *text) const { cJSON_free(text); }
};
using json_text = std::unique_ptr<char, json_text_free>;

struct json_free {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_free>;

bool set_timeout(int fd, int option, int seconds)
{
    struct timeval tv = {};
    tv.tv_sec = seconds;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Takes one whole message from `fd` into `out`: 0, or an errno value (ECONNRESET when
// the module closed the connection, EMSGSIZE for a message longer than MESSAGE_MAX).
int receive(int fd, std::string &out)
{
    std::vector<char> buffer(km_wire::MESSAGE_MAX);
    struct iovec iov = {buffer.data(), buffer.size()};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    if (n == 0)
        return ECONNRESET;
    if (msg.msg_flags & MSG_TRUNC)
        return EMSGSIZE;
    out.assign(buffer.data(), (size_t)n);
    return 0;
}

// A positive errno value from its decimal text, else `fallback`.
int errno_value(const std::string &text, int fallback)
{
    if (text.empty() || text.size() > 6)
        return fallback;
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    return (*end == '\0' && value >= 0 && value < 10000) ? (int)value : fallback;
}

std::mutex control_mutex;
host::unique_fd control_fd; // the shared control connection, under control_mutex

// A transport failure after which the request did not reach a live module: the module
// that the connection led to is gone (reloaded), so a new connection may carry it.
bool module_gone(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

// One call on the shared connection: 0 with the module's answer, or a transport errno.
int control_request(const char *op, const std::string &payload, int *status)
{
    std::lock_guard<std::mutex> lock(control_mutex);
    for (int attempt = 0;; attempt++) {
        bool fresh = !control_fd.valid();
        if (fresh) {
            control_fd = km_wire::connect_module();
            if (!control_fd.valid())
                return errno;
        }
        int err = km_wire::exchange(control_fd.get(), op, payload, status, nullptr);
        if (err == 0)
            return 0;
        control_fd.reset();
        if (fresh || attempt > 0 || !module_gone(err))
            return err;
    }
}

// One control call: the document (when there is one) travels as compact JSON text.
int call(const char *op, const cJSON *document, bool takes_document)
{
    std::string payload;
    if (takes_document) {
        if (!document) {
            errno = EINVAL;
            return -1;
        }
        json_text text(cJSON_PrintUnformatted(document));
        if (!text) {
            errno = ENOMEM;
            return -1;
        }
        payload = text.get();
    }
    int status = 0;
    int err = control_request(op, payload, &status);
    if (err != 0 || status != 0) {
        errno = err != 0 ? err : status;
        return -1;
    }
    return 0;
}

// Moves every member of `from` to the end of `to`.
bool move_members(cJSON *from, cJSON *to)
{
    while (cJSON *item = from->child) {
        cJSON_DetachItemViaPointer(from, item);
        std::string key = item->string ? item->string : "";
        if (!cJSON_AddItemToObject(to, key.c_str(), item)) {
            cJSON_Delete(item);
            return false;
        }
    }
    return true;
}

} // namespace

namespace km_wire {

host::unique_fd connect_module()
{
    host::unix_address addr;
    if (!addr.set(dev_path(SOCKET_PATH)))
        return host::unique_fd();
    host::unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    if (connect(fd.get(), addr.addr(), addr.size()) != 0 ||
        !set_timeout(fd.get(), SO_RCVTIMEO, ANSWER_TIMEOUT_S) || !set_timeout(fd.get(), SO_SNDTIMEO, ANSWER_TIMEOUT_S)) {
        int err = errno;
        fd.reset();
        errno = err;
    }
    return fd;
}

int exchange(int fd, const char *op, const std::string &payload, int *status, std::string *text)
{
    std::string message = std::string(op) + "\n" + payload;
    if (message.size() > MESSAGE_MAX)
        return EMSGSIZE;
    ssize_t sent;
    do {
        sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return errno;
    if ((size_t)sent != message.size())
        return EMSGSIZE;
    std::string answer, part;
    for (;;) {
        int err = receive(fd, part);
        if (err != 0)
            return err;
        std::string kind, more;
        split_message(part, kind, more);
        if (kind != MORE_KIND) {
            answer += part;
            break;
        }
        if (answer.size() + more.size() > ANSWER_MAX)
            return EMSGSIZE;
        answer += more;
    }
    std::string head, rest;
    split_message(answer, head, rest);
    if (text)
        *text = rest;
    *status = errno_value(head, EPROTO);
    return 0;
}

int request(const char *op, const std::string &payload, std::string *text)
{
    host::unique_fd fd = connect_module();
    if (!fd.valid())
        return errno;
    int status = 0;
    int err = exchange(fd.get(), op, payload, &status, text);
    return err != 0 ? err : status;
}

void split_message(const std::string &message, std::string &head, std::string &rest)
{
    size_t newline = message.find('\n');
    head = message.substr(0, newline);
    rest = newline == std::string::npos ? std::string() : message.substr(newline + 1);
}

} // namespace km_wire

extern "C" {

int km_portal_clear_white_list(const cJSON *document) { return call(__func__, document, true); }
int km_portal_add_white_list(const cJSON *document) { return call(__func__, document, true); }
int km_portal_add_auth_user(const cJSON *document) { return call(__func__, document, true); }
int km_portal_del_auth_user(const cJSON *document) { return call(__func__, document, true); }
int km_portal_clear_auth_user(void) { return call(__func__, nullptr, false); }
int km_portal_enable(void) { return call(__func__, nullptr, false); }
int km_portal_disable(void) { return call(__func__, nullptr, false); }
int km_portal_accesspoint_auth_enable(void) { return call(__func__, nullptr, false); }
int km_portal_accesspoint_auth_disable(void) { return call(__func__, nullptr, false); }
int km_portal_set_expire_time(const cJSON *document) { return call(__func__, document, true); }
int km_portal_set_aging_time(const cJSON *document) { return call(__func__, document, true); }
int km_portal_clear_interface_auth_info(void) { return call(__func__, nullptr, false); }
int km_portal_add_interface_auth_info(const cJSON *document) { return call(__func__, document, true); }

int km_portal_user_rcv_msg_init(void)
{
    host::unique_fd fd = km_wire::connect_module();
    if (!fd.valid())
        return -1;
    int status = 0;
    int err = km_wire::exchange(fd.get(), km_wire::EVENT_OPEN, std::string(), &status, nullptr);
    if (err != 0)
        status = err;
    // From here on a receive blocks until the caller sets a timeout of its own.
    if (status == 0 && (!set_timeout(fd.get(), SO_RCVTIMEO, 0) || !set_timeout(fd.get(), SO_SNDTIMEO, 0)))
        status = errno;
    if (status != 0) {
        fd.reset();
        errno = status;
        return -1;
    }
    return fd.release();
}

int km_portal_user_rcv_msg(int sock, cJSON *document)
{
    if (!cJSON_IsObject(document)) {
        errno = EINVAL;
        return -1;
    }
    std::string message;
    int err = receive(sock, message);
    if (err != 0) {
        errno = err;
        return -1;
    }
    std::string kind, body;
    km_wire::split_message(message, kind, body);
    if (kind == km_wire::ERROR_KIND) {
        errno = errno_value(body, EIO);
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    json_ptr event(cJSON_ParseWithLength(body.data(), body.size()));
    if (kind != km_wire::EVENT_KIND || !cJSON_IsObject(event.get())) {
        errno = EBADMSG;
        return -1;
    }
    if (!move_members(event.get(), document)) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int km_netlink_user_socket_deinit(int sock) { return close(sock); }

} // extern "C"
