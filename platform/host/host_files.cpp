/*
 * Reads whole files, replaces them atomically, and opens or locks files kept at mode 0600. Writers
 * and lockers first create missing parent directories. Opening for private use and for shared
 * stores goes through one checked helper, and they differ only in how they treat a file owned by
 * another user.
 */
#include "platform/host/host_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>

namespace host {

bool make_dirs(const std::string &dir)
{
    if (dir.empty())
        return false;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Recurses on the parent first, so "/a/b/c" makes "/a", then "/a/b", then itself; slash > 0
    // ends the recursion at the root.
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash)))
        return false;
    // EEXIST counts as success because another process may create the directory between the stat
    // and this call.
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool make_parent_dirs(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    return make_dirs(path.substr(0, slash));
}

bool read_file(const std::string &path, size_t max_size, std::string &out)
{
    out.clear();
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        // A file of exactly max_size bytes is accepted. On failure `out` may hold the part read so
        // far, so callers must check the result before using it.
        if (out.size() + (size_t)n > max_size)
            return false;
        out.append(chunk, (size_t)n);
    }
}

bool write_all(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= (size_t)n;
    }
    return true;
}

bool write_file_atomic(const std::string &path, const std::string &content, mode_t mode)
{
    if (!make_parent_dirs(path))
        return false;
    static std::atomic<unsigned> serial{0};
    // The temporary file sits beside the target because rename cannot cross filesystems; process
    // id and serial keep concurrent writers, in threads or processes, off each other's file.
    std::string tmp = path + ".tmp." + std::to_string((long long)getpid()) + "." +
                      std::to_string(serial.fetch_add(1));
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid())
        return false;
    bool ok = write_all(fd.get(), content.data(), content.size());
    fd.reset();
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

constexpr mode_t PRIVATE_MODE = 0600;

// Opens (or creates, mode 0600) the regular file `path`, never through a symbolic link;
// one of this user with a wider mode gets 0600.  `*foreign` tells a file of another user,
// whose mode is left as it is.
unique_fd open_regular(const std::string &path, int flags, bool *foreign)
{
    unique_fd fd(open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_MODE));
    if (!fd.valid())
        return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return unique_fd();
    }
    *foreign = st.st_uid != geteuid();
    // Masking with 07777 also catches setuid, setgid and sticky bits, so 04600 is reset to 0600
    // too.
    if (!*foreign && (st.st_mode & 07777) != PRIVATE_MODE && fchmod(fd.get(), PRIVATE_MODE) != 0)
        return unique_fd();
    return fd;
}

} // namespace

unique_fd open_private(const std::string &path, int flags)
{
    // The first pass may remove a foreign file; the second then creates ours. If another foreign
    // file appears in between, the call gives up instead of looping.
    for (int attempt = 0; attempt < 2; attempt++) {
        bool foreign = false;
        unique_fd fd = open_regular(path, flags, &foreign);
        if (!fd.valid() || !foreign)
            return fd;
        // Someone else's file: taken away, and ours made in its place.
        if (unlink(path.c_str()) != 0)
            return unique_fd();
    }
    return unique_fd();
}

unique_fd open_shared_store(const std::string &path, int flags)
{
    bool foreign = false;
    return open_regular(path, flags, &foreign);
}

unique_fd lock_file(const std::string &path)
{
    if (!make_parent_dirs(path))
        return unique_fd();
    unique_fd fd = open_private(path, O_RDWR);
    if (!fd.valid())
        return fd;
    // Blocks until the lock is free, retrying when a signal interrupts. The lock belongs to the
    // open descriptor, so the caller must keep the returned value alive for the whole critical
    // section.
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return unique_fd();
    }
    return fd;
}

} // namespace host
