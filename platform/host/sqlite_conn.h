// One SQLite connection per process and database file, shared by the table store and
// the configuration store of the host platform.
//
// Threads: every use of `db` and of statements prepared on it happens with `mu` held
// (a recursive mutex, so a thread holding a table lock can go on using the connection).
// Processes: the file is opened in WAL mode with a busy time-out, so readers never wait
// for a writer and writers queue for each other for up to `kBusyTimeoutMs`, each trying
// again every millisecond (wait_when_busy).
// Fork: a child process must not use its parent's connection; `ready()` notices a fork
// (through pthread_atfork) and opens a fresh connection in the child.  Forking while a
// thread holds a table lock is not supported.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace host_sqlite {

// Below the shortest answer time of a waiting peer: the factory station gives vek 10 s for
// an answer, so a command that waits on a locked store is answered "error:" well before
// the station sends it again, never after a late write went through.
constexpr int kBusyTimeoutMs = 3000;

// Size of the WAL index's header (SQLite's WAL-index format): SQLite keeps two copies of
// it at the start of the database's "-shm" file and rewrites both at every commit of any
// process (iChange counts the commits; mxFrame and the salts move on as well).
constexpr size_t kWalMarkBytes = 48;

struct conn {
    std::string path;
    std::recursive_mutex mu;
    sqlite3 *db = nullptr;
    unsigned generation = 0; // grows whenever `db` is replaced; statements of older ones are stale
    unsigned fork_seen = 0;
    int lock_depth = 0; // nesting of the BEGIN IMMEDIATE held by the locking thread

    // With `mu` held: makes sure `db` is open in this process.  False (and logged) on failure.
    bool ready();

    // Copies the WAL index's header to `mark` (kWalMarkBytes): equal marks mean no process committed to
    // the database in between.  Read without a lock, as SQLite's readers read it: the two
    // copies are compared and a mark is only given when they agree.  False when there is
    // no header to read (the database not open, not in WAL mode, or a commit under way);
    // then nothing read before may be taken as current.  Any thread; takes `mu` only for
    // the first call.
    bool wal_mark(unsigned char *mark);

private:
    std::atomic<const unsigned char *> wal_index_{nullptr}; // mapped "-shm", once
};

// The process-wide connection of a database file (created on first use, never closed).
conn *conn_for(const std::string &path);

// Lets `db` wait up to `ms` for another connection's lock (0: not at all), trying again
// every millisecond.  SQLite's own time-out waits longer and longer between tries, up to
// 100 ms, and so misses the short gaps a busy writer leaves between its transactions.
void wait_when_busy(sqlite3 *db, int ms);

// Quotes an SQL identifier: "name", with inner quotes doubled.
std::string quote_ident(const std::string &name);

// Prepares one statement; null (and logged under `module`) when SQLite refuses it or the
// text holds more than one statement.
sqlite3_stmt *prepare(sqlite3 *db, const std::string &sql, const char *module);

// Runs statements without results (schema, transactions).  False (and logged) on error.
bool exec(sqlite3 *db, const char *sql, const char *module);

// Resets a cached statement and clears its bindings at the end of a scope, so that no
// statement keeps a read transaction open between calls.
class stmt_use {
public:
    explicit stmt_use(sqlite3_stmt *stmt) : stmt_(stmt) {}
    ~stmt_use()
    {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    stmt_use(const stmt_use &) = delete;
    stmt_use &operator=(const stmt_use &) = delete;

private:
    sqlite3_stmt *stmt_;
};

// Owner of a statement prepared for one call only.
struct stmt_finalize {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalize>;

} // namespace host_sqlite
