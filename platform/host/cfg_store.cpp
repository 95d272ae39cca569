// Host configuration store over SQLite: the areas of cfg_admin.h in one database file
// shared by every process of the device.  Each call is its own transaction, so a value
// set by one process is seen by the next read of any other.
//
// Reads are kept per process (a daemon reads the same few keys for every request),
// under a change counter that every process shares through a mapped file beside the
// database: each write moves it on before it starts and again once it is done, and a
// kept value is used only while the counter still holds the even number it had when the
// value was read.  So a value set by any process is still seen by the next read of any
// other; a writer that died in the middle leaves the counter odd, and reads then go to
// the database every time.  Every writer of the store goes through this file.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/host/cfg_admin.h"
#include "platform/host/host_files.h"
#include "platform/host/sqlite_conn.h"
#include "platform/log.h"

#define CFM_ERR(...) prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "cfm", __VA_ARGS__)

struct tmp_kv_table {
    int unused;
};

namespace {

constexpr int kAreaNum = 6;
constexpr size_t kMaxKey = 256;

// Table names; the refusal list names the areas as cfg_area_name does.
const char *const kAreaTables[kAreaNum] = {"running", "saved", "defaults", "factory", "factory_saved", "tmp"};
const char *const kAreaNames[kAreaNum] = {"running", "saved", "default", "factory", "factory-saved", "tmp"};

enum cfg_stmt { GET, PUT, PUT_FORCED, UNSET, LIST, STMT_NUM };

std::string stmt_sql(int area, cfg_stmt which)
{
    std::string t = kAreaTables[area];
    switch (which) {
    case GET:
        return "SELECT value FROM " + t + " WHERE key = ?1";
    case PUT:
        return "INSERT OR REPLACE INTO " + t + " (key, value) SELECT ?1, ?2 WHERE NOT EXISTS "
               "(SELECT 1 FROM refuse WHERE area = '" + kAreaNames[area] + "' AND key = ?1)";
    case PUT_FORCED:
        return "INSERT OR REPLACE INTO " + t + " (key, value) VALUES (?1, ?2)";
    case UNSET:
        return "DELETE FROM " + t + " WHERE key = ?1";
    case LIST:
        return "SELECT key, value FROM " + t + " ORDER BY key";
    case STMT_NUM:
        break;
    }
    return std::string();
}

// The store's connection with its mutex held, for one call.
class cfm_access {
public:
    cfm_access()
    {
        static host_sqlite::conn *const shared = host_sqlite::conn_for(dev_path("/etc/cfm/cfm.db"));
        conn_ = shared;
        conn_->mu.lock();
        ok_ = conn_->ready() && schema_ready();
    }
    ~cfm_access() { conn_->mu.unlock(); }
    cfm_access(const cfm_access &) = delete;
    cfm_access &operator=(const cfm_access &) = delete;

    bool ok() const { return ok_; }
    sqlite3 *db() const { return conn_->db; }

    sqlite3_stmt *stmt(int area, cfg_stmt which)
    {
        sqlite3_stmt *&slot = state().stmts[area][which];
        if (!slot)
            slot = host_sqlite::prepare(db(), stmt_sql(area, which), "cfm");
        return slot;
    }

private:
    struct cache {
        unsigned generation = 0;
        std::array<std::array<sqlite3_stmt *, STMT_NUM>, kAreaNum> stmts{};
    };
    static cache &state()
    {
        static cache c;
        return c;
    }

    // Creates the tables once per connection; statements of an older connection are
    // left to it.
    bool schema_ready()
    {
        cache &c = state();
        if (c.generation == conn_->generation)
            return true;
        std::string sql;
        for (const char *t : kAreaTables)
            sql += std::string("CREATE TABLE IF NOT EXISTS ") + t + " (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
        sql += "CREATE TABLE IF NOT EXISTS refuse (area TEXT NOT NULL, key TEXT NOT NULL, PRIMARY KEY (area, key));";
        if (!host_sqlite::exec(db(), sql.c_str(), "cfm"))
            return false;
        c = cache();
        c.generation = conn_->generation;
        return true;
    }

    host_sqlite::conn *conn_;
    bool ok_;
};

// The shared change counter (see the top of this file); absent when its file cannot be
// mapped, and then nothing is kept.
class change_counter {
public:
    static change_counter &get()
    {
        static change_counter counter;
        return counter;
    }

    bool usable() const { return word_ != nullptr; }
    uint32_t load() const { return __atomic_load_n(word_, __ATOMIC_ACQUIRE); }
    void bump()
    {
        if (word_)
            __atomic_fetch_add(word_, 1, __ATOMIC_ACQ_REL);
    }

private:
    change_counter()
    {
        std::string path = dev_path("/etc/cfm/cfm.changes");
        int fd = host::make_parent_dirs(path) ? open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) : -1;
        if (fd < 0)
            return;
        void *map = MAP_FAILED;
        struct stat st;
        if (fstat(fd, &st) == 0 && (st.st_size >= (off_t)sizeof(uint32_t) || ftruncate(fd, sizeof(uint32_t)) == 0))
            map = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map != MAP_FAILED)
            word_ = static_cast<uint32_t *>(map);
    }

    uint32_t *word_ = nullptr;
};

// Marks a write: the counter moves on before and after it.
class write_mark {
public:
    write_mark() { change_counter::get().bump(); }
    ~write_mark() { change_counter::get().bump(); }
    write_mark(const write_mark &) = delete;
    write_mark &operator=(const write_mark &) = delete;
};

// Values read (or found unset) as of one reading of the counter.
class read_cache {
public:
    static read_cache &get()
    {
        static read_cache cache;
        return cache;
    }

    // The counter's current value when values may be kept, else nullopt.
    static std::optional<uint32_t> stamp()
    {
        change_counter &counter = change_counter::get();
        if (!counter.usable())
            return std::nullopt;
        uint32_t now = counter.load();
        if (now & 1)
            return std::nullopt; // a write is under way (or its writer died)
        return now;
    }

    // True when the value (or its absence: `found` false) is kept for this stamp.
    bool find(uint32_t stamp, cfg_area area, const char *key, bool *found, std::string *value)
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (stamp != stamp_)
            return false;
        auto it = values_.find(std::make_pair((int)area, std::string(key)));
        if (it == values_.end())
            return false;
        *found = it->second.first;
        *value = it->second.second;
        return true;
    }

    void keep(uint32_t stamp, cfg_area area, const char *key, bool found, const std::string &value)
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (stamp != stamp_ || values_.size() >= kMaxKept) {
            values_.clear();
            stamp_ = stamp;
        }
        values_[std::make_pair((int)area, std::string(key))] = std::make_pair(found, value);
    }

private:
    static constexpr size_t kMaxKept = 256;
    std::mutex mu_;
    uint32_t stamp_ = 1; // odd: matches no stamp
    std::map<std::pair<int, std::string>, std::pair<bool, std::string>> values_;
};

bool key_ok(const char *key, const char *op)
{
    if (key && key[0] && strlen(key) < kMaxKey)
        return true;
    prod_debug(op, __LINE__, PROD_DBG_ERROR, "cfm", "bad key");
    return false;
}

// Reads a value from the database: 1 found, 0 unset, -1 error.
int read_stored(cfg_area area, const char *key, std::string *value)
{
    cfm_access access;
    sqlite3_stmt *stmt = access.ok() ? access.stmt((int)area, GET) : nullptr;
    if (!stmt)
        return -1;
    host_sqlite::stmt_use use(stmt);
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        value->assign(text ? (const char *)text : "", (size_t)sqlite3_column_bytes(stmt, 0));
        return 1;
    }
    if (rc != SQLITE_DONE)
        CFM_ERR("cannot read %s: %s", key, sqlite3_errmsg(access.db()));
    return rc == SQLITE_DONE ? 0 : -1;
}

// Reads a value, kept or from the database; false when it is unset or unreadable.
bool read_value(cfg_area area, const char *key, std::string *value)
{
    std::optional<uint32_t> stamp = read_cache::stamp(); // taken before the read
    bool found = false;
    if (stamp && read_cache::get().find(*stamp, area, key, &found, value))
        return found;
    value->clear();
    int stored = read_stored(area, key, value);
    if (stamp && stored >= 0)
        read_cache::get().keep(*stamp, area, key, stored == 1, *value);
    return stored == 1;
}

// Writes a value; a refused key fails unless `forced`.
bool write_value(cfg_area area, const char *key, const char *value, bool forced, const char *op)
{
    if (!key_ok(key, op))
        return false;
    if (!value) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, "cfm", "no value for %s", key);
        return false;
    }
    write_mark mark;
    cfm_access access;
    sqlite3_stmt *stmt = access.ok() ? access.stmt((int)area, forced ? PUT_FORCED : PUT) : nullptr;
    if (!stmt)
        return false;
    host_sqlite::stmt_use use(stmt);
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, value, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, "cfm", "cannot write %s: %s", key, sqlite3_errmsg(access.db()));
        return false;
    }
    if (sqlite3_changes(access.db()) == 0) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, "cfm", "%s is refused in %s", key, kAreaNames[(int)area]);
        return false;
    }
    return true;
}

// Copies an area over its saved twin in one transaction.
bool commit_area(cfg_area from, cfg_area to, const char *op)
{
    write_mark mark;
    cfm_access access;
    if (!access.ok() || !host_sqlite::exec(access.db(), "BEGIN IMMEDIATE", "cfm"))
        return false;
    std::string src = kAreaTables[(int)from], dst = kAreaTables[(int)to];
    std::string refused = "SELECT count(*) FROM " + src + " WHERE key IN (SELECT key FROM refuse WHERE area = '" +
                          kAreaNames[(int)to] + "')";
    host_sqlite::stmt_ptr check(host_sqlite::prepare(access.db(), refused, "cfm"));
    bool ok = check && sqlite3_step(check.get()) == SQLITE_ROW;
    if (ok && sqlite3_column_int(check.get(), 0) > 0) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, "cfm", "a refused key keeps %s from being committed",
                   kAreaNames[(int)from]);
        ok = false;
    }
    check.reset();
    std::string copy = "DELETE FROM " + dst + "; INSERT INTO " + dst + " (key, value) SELECT key, value FROM " + src;
    ok = ok && host_sqlite::exec(access.db(), copy.c_str(), "cfm");
    return host_sqlite::exec(access.db(), ok ? "COMMIT" : "ROLLBACK", "cfm") && ok;
}

// Copies at most size - 1 bytes and terminates.
void copy_out(const std::string &value, char *buffer, size_t size)
{
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
}

// The number at the start of a text, as atoi reads it, held within int.
int leading_int(const std::string &text)
{
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

int set_running(const char *key, const char *value, const char *op)
{
    return write_value(cfg_area::running, key, value, false, op) ? 0 : -1;
}

} // namespace

extern "C" {

int GetValue_n(const char *key, char *buffer, size_t size)
{
    if (!buffer || size == 0) {
        CFM_ERR("no buffer for %s", key ? key : "<null>");
        return 0;
    }
    buffer[0] = '\0';
    std::string value;
    if (!key_ok(key, __func__) || !read_value(cfg_area::running, key, &value))
        return 0;
    copy_out(value, buffer, size);
    return 1;
}

int prod_cfm_get_int_val(const char *key)
{
    std::string value;
    if (!key_ok(key, __func__) || !read_value(cfg_area::running, key, &value))
        return 0;
    return leading_int(value);
}

int prod_cfm_set_int_val(const char *key, int value)
{
    return set_running(key, std::to_string(value).c_str(), __func__);
}

int prod_cfm_set_val(const char *key, const char *value) { return set_running(key, value, __func__); }

int __wrap_SetValue(const char *key, const char *value) { return set_running(key, value, __func__); }

int prod_cfm_commit(void) { return commit_area(cfg_area::running, cfg_area::saved, __func__) ? 0 : -1; }

int CommitCfm(void) { return prod_cfm_commit(); }

int cfms_set_default_cfg(const char *key, const char *value)
{
    return write_value(cfg_area::defaults, key, value, false, __func__) ? 0 : -1;
}

int ApmibGetValue_n(const char *key, char *buffer, size_t size)
{
    std::string value;
    if (!buffer || size == 0 || !key_ok(key, __func__) || !read_value(cfg_area::factory, key, &value))
        return 0;
    copy_out(value, buffer, size);
    return 1;
}

int ApmibSetValue(const char *key, const char *value)
{
    return write_value(cfg_area::factory, key, value, false, __func__) ? 1 : 0;
}

int ApmibCommitCfm(void) { return commit_area(cfg_area::factory, cfg_area::factory_saved, __func__) ? 0 : -1; }

tmp_kv_table_t *get_tmp_kv_table(void)
{
    static tmp_kv_table_t table{0};
    return &table;
}

int db_get_int_value(tmp_kv_table_t *table, const char *key)
{
    std::string value;
    if (!table || !key_ok(key, __func__) || !read_value(cfg_area::tmp, key, &value))
        return 0;
    return leading_int(value);
}

} // extern "C"

const char *cfg_area_name(cfg_area area) { return kAreaNames[(int)area]; }

std::optional<cfg_area> cfg_area_by_name(const std::string &name)
{
    for (int i = 0; i < kAreaNum; i++) {
        if (name == kAreaNames[i])
            return (cfg_area)i;
    }
    return std::nullopt;
}

bool cfg_admin_set(cfg_area area, const std::string &key, const std::string &value)
{
    return write_value(area, key.c_str(), value.c_str(), true, __func__);
}

bool cfg_admin_unset(cfg_area area, const std::string &key)
{
    write_mark mark;
    cfm_access access;
    sqlite3_stmt *stmt = access.ok() ? access.stmt((int)area, UNSET) : nullptr;
    if (!stmt)
        return false;
    host_sqlite::stmt_use use(stmt);
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_STATIC);
    return sqlite3_step(stmt) == SQLITE_DONE;
}

std::optional<std::string> cfg_admin_get(cfg_area area, const std::string &key)
{
    std::string value;
    if (!read_value(area, key.c_str(), &value))
        return std::nullopt;
    return value;
}

namespace {

std::optional<cfg_pairs> list_pairs(cfm_access &access, sqlite3_stmt *stmt)
{
    cfg_pairs out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char *k = sqlite3_column_text(stmt, 0);
        const unsigned char *v = sqlite3_column_text(stmt, 1);
        out.emplace_back(k ? (const char *)k : "", v ? (const char *)v : "");
    }
    if (rc != SQLITE_DONE) {
        CFM_ERR("cannot list: %s", sqlite3_errmsg(access.db()));
        return std::nullopt;
    }
    return out;
}

} // namespace

std::optional<cfg_pairs> cfg_admin_list(cfg_area area)
{
    cfm_access access;
    sqlite3_stmt *stmt = access.ok() ? access.stmt((int)area, LIST) : nullptr;
    if (!stmt)
        return std::nullopt;
    host_sqlite::stmt_use use(stmt);
    return list_pairs(access, stmt);
}

bool cfg_admin_refuse(cfg_area area, const std::string &key, bool refuse)
{
    cfm_access access;
    if (!access.ok())
        return false;
    host_sqlite::stmt_ptr stmt(host_sqlite::prepare(
        access.db(),
        refuse ? "INSERT OR IGNORE INTO refuse (area, key) VALUES (?1, ?2)" : "DELETE FROM refuse WHERE area = ?1 AND key = ?2",
        "cfm"));
    if (!stmt)
        return false;
    sqlite3_bind_text(stmt.get(), 1, cfg_area_name(area), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt.get(), 2, key.c_str(), -1, SQLITE_STATIC);
    return sqlite3_step(stmt.get()) == SQLITE_DONE;
}

std::optional<cfg_pairs> cfg_admin_refusals()
{
    cfm_access access;
    if (!access.ok())
        return std::nullopt;
    host_sqlite::stmt_ptr stmt(
        host_sqlite::prepare(access.db(), "SELECT area, key FROM refuse ORDER BY area, key", "cfm"));
    if (!stmt)
        return std::nullopt;
    return list_pairs(access, stmt.get());
}
