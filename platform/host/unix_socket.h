// The address of a unix socket at any path.  A socket's path holds at most 107 bytes, and
// a device folder may be deeper than that: a longer path is reached through its folder,
// opened here, as "/proc/self/fd/<n>/<name>", which the kernel resolves like the path.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/host/host_files.h"

namespace host {

class unix_address {
public:
    // Points at the socket `path`; false (errno set) when its folder cannot be opened or
    // its last part alone is too long.
    bool set(const std::string &path);

    const struct sockaddr *addr() const { return reinterpret_cast<const struct sockaddr *>(&addr_); }
    socklen_t size() const { return sizeof addr_; }
    // The path as given to bind or connect: `path` itself, or its short form, valid while
    // this object lives.
    const char *text() const { return addr_.sun_path; }

private:
    unique_fd folder_;
    struct sockaddr_un addr_ = {};
};

} // namespace host
