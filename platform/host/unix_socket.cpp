/*
 * Builds the socket address in one of two ways: a path that fits is copied whole, a longer one is
 * rewritten to go through its folder's descriptor, which the object then keeps open.
 */
#include "platform/host/unix_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

namespace host {

bool unix_address::set(const std::string &path)
{
    addr_ = {};
    addr_.sun_family = AF_UNIX;
    folder_.reset();
    if (path.empty() || path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    // Strictly less, so that the zeroed array keeps a terminating zero.
    if (path.size() < sizeof addr_.sun_path) {
        memcpy(addr_.sun_path, path.data(), path.size());
        return true;
    }
    size_t slash = path.find_last_of('/');
    // Without a slash the folder is the current one; for "/name" the last slash is at 0, where
    // substr would give an empty folder.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    folder_.reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid())
        return false;
    int n = snprintf(addr_.sun_path, sizeof addr_.sun_path, "/proc/self/fd/%d/%s", folder_.get(), name.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr_.sun_path) {
        folder_.reset();
        addr_.sun_path[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

} // namespace host
