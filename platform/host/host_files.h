// Small file helpers of the host platform (not part of any platform interface).
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace host {

// Owns one descriptor; closes it when it goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Creates `dir` and its missing parents (mode 0755).  True when it exists afterwards.
bool make_dirs(const std::string &dir);

// Creates the folder that holds `path`.
bool make_parent_dirs(const std::string &path);

// Reads the whole file at `path` (a real path) into `out`; false when it cannot be read
// or is longer than `max_size` bytes.
bool read_file(const std::string &path, size_t max_size, std::string &out);

// Writes `content` to a temporary file beside `path` and renames it over `path`, so a
// reader sees the old or the new content, never a part.  The file gets `mode`.
bool write_file_atomic(const std::string &path, const std::string &content, mode_t mode = 0644);

// Writes all `length` bytes, retrying after interruptions and short writes.
bool write_all(int fd, const void *data, size_t length);

// Opens the file `path` (a real path) with `flags` (O_RDWR or O_RDONLY), creating it when
// missing, as a file of this process's user alone: mode 0600, never through a symbolic
// link.  A file there of another user (planted in a shared folder) is replaced by a new
// one, and one of this user with a wider mode (made before) gets 0600.  Invalid on failure.
// For files that hold nothing but this process's own state (lock files): anything else
// of another user's is opened with open_shared_store.
unique_fd open_private(const std::string &path, int flags);

// As open_private, for a store that other processes of the device use too: a file of
// another user is opened as it is (never removed, its mode left alone), and refused
// (invalid, errno EACCES) when this user may not open it with `flags`.
unique_fd open_shared_store(const std::string &path, int flags);

// Takes an exclusive flock on the file `path` (created when missing, see open_private),
// waiting for it.
// The lock goes with the returned descriptor; invalid on failure.
unique_fd lock_file(const std::string &path);

} // namespace host
