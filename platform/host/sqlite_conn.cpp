#include "platform/host/sqlite_conn.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "platform/host/host_files.h"
#include "platform/log.h"

namespace host_sqlite {

namespace {

// Most bytes of a database file read through its mapping (address space only: on a
// 32-bit device a few such mappings stay far below its 3 GiB).
constexpr long long kMapBytes = 32LL << 20;

std::atomic<unsigned> g_forks{0};

void note_fork_in_child() { g_forks.fetch_add(1); }

// Connections inherited over a fork: never used nor closed in the child (closing would
// touch files and locks the parent still uses), only kept reachable.
std::vector<sqlite3 *> &abandoned()
{
    static auto *const list = new std::vector<sqlite3 *>();
    return *list;
}

// Before the process's first connection: no up-front page cache block per connection
// (SQLite's default is about 80 KiB, mostly unused by the databases a daemon rarely
// touches); pages come from malloc as a cache fills.  Too late (SQLite already in use by
// other code of the process) is harmless: the default stays.
void configure_library()
{
    static const bool done = [] {
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        return true;
    }();
    (void)done;
}

// Says why the database file `path` cannot be opened (`error`): for a file of another
// user, whose it is and what its mode allows.
void log_refused_store(const std::string &path, int error)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_uid != geteuid())
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "db",
                   "cannot open %s: it belongs to user %u (mode %03o), this process runs as user %u: %s",
                   path.c_str(), (unsigned)st.st_uid, (unsigned)(st.st_mode & 0777), (unsigned)geteuid(),
                   strerror(error));
    else
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "db", "cannot open %s: %s", path.c_str(), strerror(error));
}

} // namespace

std::string quote_ident(const std::string &name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

sqlite3_stmt *prepare(sqlite3 *db, const std::string &sql, const char *module)
{
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.c_str(), (int)sql.size() + 1, SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK || !stmt) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, module, "cannot prepare [%s]: %s", sql.c_str(),
                   sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        return nullptr;
    }
    for (; tail && *tail; tail++) {
        if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r') {
            prod_debug(__func__, __LINE__, PROD_DBG_ERROR, module, "refused more than one statement: [%s]",
                       sql.c_str());
            sqlite3_finalize(stmt);
            return nullptr;
        }
    }
    return stmt;
}

bool exec(sqlite3 *db, const char *sql, const char *module)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK)
        return true;
    prod_debug(__func__, __LINE__, PROD_DBG_ERROR, module, "[%s] failed: %s", sql, err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    return false;
}

bool conn::ready()
{
    unsigned forks = g_forks.load();
    if (db && fork_seen == forks)
        return true;
    if (db) {
        abandoned().push_back(db);
        db = nullptr;
        lock_depth = 0;
        // The child holds none of the parent's locks: its new connection may be the file's
        // only one and start the "-shm" file anew, under the inherited mapping.
        wal_index_.store(nullptr, std::memory_order_release);
    }
    fork_seen = forks;
    if (!host::make_parent_dirs(path)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "db", "cannot create the folders of %s", path.c_str());
        return false;
    }
    // A database this user makes (and so its WAL and shared-memory files, which SQLite
    // makes with the database's mode) is the user's alone: the stores hold passwords, keys
    // and codes.  Those two, when left by an earlier run with a wider mode, get the
    // database's.  Other processes of the device use the stores too: a database of
    // another user is opened as it is, or refused, and never removed.
    if (!host::open_shared_store(path, O_RDWR).valid()) {
        log_refused_store(path, errno);
        return false;
    }
    for (const char *suffix : {"-wal", "-shm"}) {
        std::string file = path + suffix;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0077))
            chmod(file.c_str(), 0600);
    }
    configure_library();
    sqlite3 *opened = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "db", "cannot open %s: %s", path.c_str(),
                   opened ? sqlite3_errmsg(opened) : sqlite3_errstr(rc));
        sqlite3_close(opened);
        return false;
    }
    wait_when_busy(opened, kBusyTimeoutMs);
    // The page cache is held to 256 KiB a connection (SQLite's default is 2 MiB), so that
    // a daemon with a connection per database stays small: the operating system's file
    // cache keeps the pages anyway ("/var/mem.db" lives in RAM on the device).  Reads go
    // through a mapping of the file (up to kMapBytes), so pages beyond the cache are read
    // in place rather than copied in with a system call each; the mapped pages are the
    // file's own, shared, not the process's memory.
    if (!exec(opened, "PRAGMA journal_mode=WAL", "db") || !exec(opened, "PRAGMA synchronous=NORMAL", "db") ||
        !exec(opened, "PRAGMA cache_size=-256", "db") ||
        !exec(opened, ("PRAGMA mmap_size=" + std::to_string(kMapBytes)).c_str(), "db")) {
        sqlite3_close(opened);
        return false;
    }
    db = opened;
    generation++;
    return true;
}

bool conn::wal_mark(unsigned char *mark)
{
    const unsigned char *index = wal_index_.load(std::memory_order_acquire);
    if (!index) {
        std::lock_guard<std::recursive_mutex> guard(mu);
        index = wal_index_.load(std::memory_order_acquire);
        // Our own connection keeps the "-shm" file (SQLite removes it with the database's
        // last connection), so the mapping stays the one every process writes.
        if (!index && ready() && exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", "db")) {
            host::unique_fd fd(open((path + "-shm").c_str(), O_RDONLY | O_CLOEXEC));
            void *map = fd.valid() ? mmap(nullptr, 2 * kWalMarkBytes, PROT_READ, MAP_SHARED, fd.get(), 0)
                                   : MAP_FAILED;
            if (map == MAP_FAILED)
                return false;
            index = static_cast<const unsigned char *>(map);
            wal_index_.store(index, std::memory_order_release);
        }
        if (!index)
            return false;
    }
    // The copies in SQLite's order: a writer rewrites the second, then the first; a reader
    // reads the first, then the second.
    unsigned char second[kWalMarkBytes];
    const volatile unsigned char *first_copy = index, *second_copy = index + kWalMarkBytes;
    for (size_t i = 0; i < kWalMarkBytes; i++)
        mark[i] = first_copy[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (size_t i = 0; i < kWalMarkBytes; i++)
        second[i] = second_copy[i];
    constexpr size_t kIsInit = 12; // the header's "initialised" flag
    return memcmp(mark, second, kWalMarkBytes) == 0 && mark[kIsInit] == 1;
}

namespace {

// SQLite's busy handler: another try after a millisecond, until `ms` (the argument) have
// passed since the first.  One wait at a time on a thread.
int busy_try_again(void *ms, int tries)
{
    using clock = std::chrono::steady_clock;
    thread_local clock::time_point first;
    clock::time_point now = clock::now();
    if (tries == 0)
        first = now;
    if (now - first >= std::chrono::milliseconds((intptr_t)ms))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

} // namespace

void wait_when_busy(sqlite3 *db, int ms)
{
    if (ms > 0)
        sqlite3_busy_handler(db, busy_try_again, (void *)(intptr_t)ms);
    else
        sqlite3_busy_handler(db, nullptr, nullptr);
}

conn *conn_for(const std::string &path)
{
    static std::mutex registry_mu;
    static auto *const registry = new std::map<std::string, std::unique_ptr<conn>>();
    static const int atfork_done = pthread_atfork(nullptr, nullptr, note_fork_in_child);
    (void)atfork_done;

    std::lock_guard<std::mutex> guard(registry_mu);
    std::unique_ptr<conn> &slot = (*registry)[path];
    if (!slot) {
        slot.reset(new conn());
        slot->path = path;
    }
    return slot.get();
}

} // namespace host_sqlite
