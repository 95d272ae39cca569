// Process-level services: the single-instance lock, core dumps, shell commands and
// whole-file reads and writes of device files.
#include "platform/util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/host/instance.h"
#include "platform/log.h"

extern char **environ;

namespace {

constexpr size_t COMMAND_MAX = 1024;
constexpr size_t LOCK_NAME_MAX = 64;
constexpr size_t FILE_TEXT_MAX = 64 * 1024;
constexpr size_t FILE_CONTENT_MAX = 16 * 1024 * 1024;

bool valid_lock_name(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || len > LOCK_NAME_MAX || name[0] == '.')
        return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Runs `command` through /bin/sh -c, with this process's environment (so the device's
// PATH finds its own commands first); the shell's exit status, or -1 when it could not
// be run or did not exit normally.
int run_shell(const char *command)
{
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    // The command starts with no signal blocked or ignored, whatever this thread has.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Nor any descriptor beyond the standard three: those the libraries open without
    // close-on-exec (the bus client's wake-up pair) stay with the daemon.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The lock is an flock on "/var/lock/<name>.lock" of the device; its descriptor stays
// open (close-on-exec, so commands started later do not hold it) until the process ends.
// A name is letters, digits, '.', '_' and '-' (not starting with '.').
namespace {

std::mutex held_locks_mutex;
std::map<std::string, int> held_locks; // name -> descriptor holding the lock
std::string first_held_lock;

} // namespace

std::string host::instance_name()
{
    std::lock_guard<std::mutex> guard(held_locks_mutex);
    return first_held_lock;
}

extern "C" int ipc_lock_nowait(const char *name)
{
    if (!name || !valid_lock_name(name))
        return 0;
    std::lock_guard<std::mutex> guard(held_locks_mutex);
    if (held_locks.count(name))
        return 1;
    std::string path = dev_path("/var/lock/") + name + ".lock";
    if (!host::make_parent_dirs(path))
        return 0;
    // The lock file is the daemon's user's alone: another user who could open it could
    // hold the lock and keep the daemon from starting.
    host::unique_fd fd = host::open_private(path, O_RDWR);
    if (!fd.valid())
        return 0;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return 0;
    }
    held_locks[name] = fd.release();
    if (first_held_lock.empty())
        first_held_lock = name;
    return 1;
}

// Core files of any size (or as large as the hard limit allows); 0 on success.
extern "C" int system_init_core_dump(void)
{
    struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &limit) == 0)
        return 0;
    if (getrlimit(RLIMIT_CORE, &limit) != 0)
        return -1;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_CORE, &limit) == 0 ? 0 : -1;
}

// The shell's exit status; -1 when the command line does not fit in 1024 bytes (it is
// then not run at all: a cut command could do something else) or cannot be run.
extern "C" int doSystemCmd(const char *format, ...)
{
    if (!format)
        return -1;
    char command[COMMAND_MAX];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(command, sizeof(command), format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof(command)) {
        PROD_ERR("system", "command line too long (%d bytes), not run", n);
        return -1;
    }
    return run_shell(command);
}

// 0 on success, -1 on failure (bad mode, path or text longer than 64 KiB).  Only mode 0
// is the device's: another mode is refused here as well, so that no caller relies on it.
extern "C" int do_file_cmd(const char *path, int mode, const char *format, ...)
{
    if (!path || !format || mode != 0)
        return -1;
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text;
    if (n >= 0 && (size_t)n <= FILE_TEXT_MAX) {
        text.resize((size_t)n + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize((size_t)n);
    }
    va_end(again);
    if (n < 0 || (size_t)n > FILE_TEXT_MAX)
        return -1;
    std::string real = dev_path(path);
    if (real.empty())
        return -1;
    host::unique_fd fd(open(real.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0644));
    if (!fd.valid())
        return -1;
    return host::write_all(fd.get(), text.data(), text.size()) ? 0 : -1;
}

// Non-zero on success; the content (terminated, `length` without the zero) is the
// caller's to free().  Fails for files over 16 MiB.
extern "C" int get_file_content(const char *path, char **content, size_t *length)
{
    if (!path || !content)
        return 0;
    *content = nullptr;
    if (length)
        *length = 0;
    std::string real = dev_path(path);
    std::string text;
    if (real.empty() || !host::read_file(real, FILE_CONTENT_MAX, text))
        return 0;
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (!copy)
        return 0;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *content = copy;
    if (length)
        *length = text.size();
    return 1;
}
