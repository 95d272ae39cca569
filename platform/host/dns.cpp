// Host names the device's DNS answers with a fixed address.
//
// The rules are lines "<address> <name>" of the hosts file "/etc/hosts.portal", which
// the device's DNS server reads as an additional hosts file.  Every change rewrites the
// file atomically under a lock, so concurrent changes of several threads or processes
// are never lost and the server never reads half a file.
#include "platform/util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"

namespace {

constexpr const char *HOSTS_FILE = "/etc/hosts.portal";
constexpr const char *HOSTS_LOCK = "/var/lock/hosts.portal.lock";
constexpr size_t HOSTS_FILE_MAX = 1024 * 1024;
constexpr size_t NAME_MAX_LENGTH = 253;

// Letters, digits, '-' and '.', not starting or ending with '-' or '.'.
bool valid_host_name(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || len > NAME_MAX_LENGTH)
        return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    }
    auto edge = [](char c) { return c == '-' || c == '.'; };
    return !edge(name[0]) && !edge(name[len - 1]);
}

// The name a hosts line gives (its second word), "" for comments and other lines.
std::string line_name(const std::string &line)
{
    if (line.empty() || line[0] == '#')
        return std::string();
    size_t a = line.find_first_of(" \t");
    if (a == std::string::npos)
        return std::string();
    size_t b = line.find_first_not_of(" \t", a);
    if (b == std::string::npos)
        return std::string();
    size_t e = line.find_first_of(" \t\r", b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Rewrites the hosts file without the lines for `name`, and with "<address> <name>"
// added when `address` is given.  0 on success, -1 on failure.
int rewrite_rules(const char *name, const char *address)
{
    host::unique_fd lock = host::lock_file(dev_path(HOSTS_LOCK));
    if (!lock.valid())
        return -1;
    std::string path = dev_path(HOSTS_FILE);
    std::string old_text;
    if (!host::read_file(path, HOSTS_FILE_MAX, old_text) && errno != ENOENT)
        return -1;
    std::string text;
    bool changed = false;
    size_t pos = 0;
    while (pos < old_text.size()) {
        size_t nl = old_text.find('\n', pos);
        std::string line = old_text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? old_text.size() : nl + 1;
        if (strcasecmp(line_name(line).c_str(), name) == 0) {
            changed = true;
            continue;
        }
        text += line + "\n";
    }
    if (address) {
        text += std::string(address) + " " + name + "\n";
        changed = true;
    }
    if (!changed)
        return 0;
    return host::write_file_atomic(path, text) ? 0 : -1;
}

} // namespace

// 0 on success; -1 for a name that is not a host name, an address that is not a
// dotted IPv4 address, or a file that cannot be written.  An earlier rule for the same
// name is replaced.
extern "C" int add_dns_redirect_rule(const char *name, const char *address)
{
    struct in_addr parsed;
    if (!name || !address || !valid_host_name(name) || inet_pton(AF_INET, address, &parsed) != 1)
        return -1;
    char canonical[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &parsed, canonical, sizeof(canonical)))
        return -1;
    return rewrite_rules(name, canonical);
}

// 0 on success, also when there was no rule for `name`.
extern "C" int del_dns_redirect_rule(const char *name)
{
    if (!name || !valid_host_name(name))
        return -1;
    return rewrite_rules(name, nullptr);
}
