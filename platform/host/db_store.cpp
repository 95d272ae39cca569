// Host table store: binding handles to SQLite tables, statement cache, values and rows,
// and the cross-process write lock.
//
// Files: a database name starting with "/" is a device path ("/var/mem.db"); any other
// name ("auth", "default", "client") is the file "/etc/db/<name>.db" of the device.
// Schema: besides the caller's columns every table has "id" (INTEGER PRIMARY KEY, the
// row id of the interface) and "refer" (the reference count of inc_refer/dec_refer).
// Indexes: a unique column has the index of its UNIQUE constraint; any other column gets
// one ("<table>.<column>") the first time a process looks rows up by its value (find,
// find_all, count_by, del_by, set_by), so look-ups do not scan the table while columns
// nobody searches ("last check", "start time", ...) cost no index upkeep on every write.
// Statements of the callers' SQL texts are kept too (the most recently used of each
// table), so a text used again is not prepared again.
#include "platform/host/db_store.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <array>
#include <map>
#include <memory>
#include <type_traits>

#include "platform/db_owner.h"
#include "platform/devroot.h"
#include "platform/log.h"

using host_sqlite::quote_ident;

namespace {

// The type of a column as the caller stored it, read without assuming it is one of
// the enumerators (C callers can hand in anything).
int raw_type(const db_col_t &col)
{
    std::underlying_type_t<db_col_type_t> raw;
    memcpy(&raw, &col.type, sizeof(raw));
    return (int)raw;
}

const char *sql_type(int type)
{
    switch (type) {
    case DB_COL_INT:
    case DB_COL_BIGINT:
        return "INTEGER";
    case DB_COL_FLOAT:
    case DB_COL_DOUBLE:
        return "REAL";
    case DB_COL_STR:
        return "TEXT";
    }
    return nullptr;
}

bool simple_name(const char *name)
{
    if (!name[0] || name[0] == '.')
        return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    }
    return true;
}

// The file of a database, "" when the name cannot be one.
std::string db_file(const char *db_name)
{
    if (db_name[0] == '/')
        return strstr(db_name, "/../") ? std::string() : dev_path(db_name);
    if (!simple_name(db_name) || strstr(db_name, ".."))
        return std::string();
    return dev_path((std::string("/etc/db/") + db_name + ".db").c_str());
}

bool schema_ok(const db_col_t *cols, int col_num)
{
    if (!cols || col_num < 1 || col_num > DB_MAX_COLS) {
        DB_ERR("bad column list (%d columns)", col_num);
        return false;
    }
    for (int i = 0; i < col_num; i++) {
        const char *name = cols[i].name;
        if (!name || !name[0] || !strcasecmp(name, "id") || !strcasecmp(name, "refer") || !sql_type(raw_type(cols[i]))) {
            DB_ERR("bad column %d (%s)", i, name ? name : "<null>");
            return false;
        }
        for (int j = 0; j < i; j++) {
            if (!strcasecmp(name, cols[j].name)) {
                DB_ERR("column %s given twice", name);
                return false;
            }
        }
    }
    return true;
}

// Identifies a table and its schema within the process.
std::string store_key(const std::string &file, const char *table_name, const db_col_t *cols, int col_num)
{
    std::string key = file + '\n' + table_name;
    for (int i = 0; i < col_num; i++) {
        key += '\n';
        key += cols[i].name;
        key += '\t' + std::to_string((int)cols[i].type) + '\t' + std::to_string(cols[i].is_unique ? 1 : 0) + '\t' +
               std::to_string(cols[i].length);
    }
    return key;
}

std::unique_ptr<db_store> make_store(const std::string &file, const char *db_name, const char *table_name,
                                     const db_col_t *cols, int col_num)
{
    std::unique_ptr<db_store> s(new db_store());
    s->conn = host_sqlite::conn_for(file);
    s->db_name = db_name;
    s->name = table_name;
    s->quoted = quote_ident(table_name);
    s->select_list = "\"id\", \"refer\"";
    s->col_names.reserve(col_num);
    for (int i = 0; i < col_num; i++) {
        s->col_names.emplace_back(cols[i].name);
        s->col_quoted.push_back(quote_ident(cols[i].name));
        s->select_list += ", " + s->col_quoted.back();
    }
    for (int i = 0; i < col_num; i++) {
        db_col_t col = cols[i];
        col.index = i;
        col.name = s->col_names[i].c_str();
        s->cols.push_back(col);
    }
    for (auto &list : s->col_stmts)
        list.assign(col_num, nullptr);
    s->indexed.assign(col_num, 0);
    return s;
}

// Creates the table when missing, then checks that the stored table has every column.
// With the connection's mutex held.
bool create_table(db_store *s)
{
    sqlite3 *db = s->conn->db;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + s->quoted +
                      " (\"id\" INTEGER PRIMARY KEY, \"refer\" INTEGER NOT NULL DEFAULT 0";
    for (size_t i = 0; i < s->cols.size(); i++) {
        sql += ", " + s->col_quoted[i] + " " + sql_type(s->cols[i].type);
        if (s->cols[i].is_unique)
            sql += " UNIQUE";
    }
    sql += ")";
    if (!host_sqlite::exec(db, sql.c_str(), DB_LOG_MODULE))
        return false;
    host_sqlite::stmt_ptr probe(
        host_sqlite::prepare(db, "SELECT " + s->select_list + " FROM " + s->quoted + " LIMIT 0", DB_LOG_MODULE));
    return probe != nullptr;
}

// One table's store of this process, created (with its table) on first use.
db_store *store_for(const std::string &file, const char *db_name, const char *table_name, const db_col_t *cols,
                    int col_num)
{
    static std::mutex registry_mu;
    static auto *const registry = new std::map<std::string, std::unique_ptr<db_store>>();

    std::lock_guard<std::mutex> guard(registry_mu);
    std::string key = store_key(file, table_name, cols, col_num);
    auto found = registry->find(key);
    if (found != registry->end())
        return found->second.get();
    std::unique_ptr<db_store> s = make_store(file, db_name, table_name, cols, col_num);
    {
        std::lock_guard<std::recursive_mutex> conn_guard(s->conn->mu);
        if (!s->conn->ready() || !create_table(s.get())) {
            DB_ERR("cannot use table %s of %s", table_name, db_name);
            return nullptr;
        }
    }
    db_store *raw = s.get();
    registry->emplace(key, std::move(s));
    return raw;
}

std::string stmt_sql(const db_store *s, db_table_stmt which)
{
    const std::string &t = s->quoted;
    std::string cols, params, sets;
    for (size_t i = 0; i < s->col_quoted.size(); i++) {
        std::string n = std::to_string(i + 1);
        cols += (i ? ", " : "") + s->col_quoted[i];
        params += (i ? ", ?" : "?") + n;
        sets += (i ? ", " : "") + s->col_quoted[i] + " = ?" + n;
    }
    std::string after = std::to_string(s->col_quoted.size() + 1);
    switch (which) {
    case STMT_INSERT:
        return "INSERT INTO " + t + " (" + cols + ") VALUES (" + params + ")";
    case STMT_REPLACE:
        return "INSERT OR REPLACE INTO " + t + " (" + cols + ") VALUES (" + params + ")";
    case STMT_IGNORE:
        return "INSERT OR IGNORE INTO " + t + " (" + cols + ") VALUES (" + params + ")";
    case STMT_GET:
        return "SELECT " + s->select_list + " FROM " + t + " WHERE \"id\" = ?1";
    case STMT_SET:
        return "UPDATE " + t + " SET " + sets + " WHERE \"id\" = ?" + after;
    case STMT_DEL:
        return "DELETE FROM " + t + " WHERE \"id\" = ?1";
    case STMT_ALL:
        return "SELECT " + s->select_list + " FROM " + t + " ORDER BY \"id\"";
    case STMT_CLEAR:
        return "DELETE FROM " + t;
    case STMT_COUNT:
        return "SELECT count(*) FROM " + t;
    case STMT_INC_REFER:
        return "UPDATE " + t + " SET \"refer\" = \"refer\" + 1 WHERE \"id\" = ?1";
    case STMT_DEC_REFER:
        return "UPDATE " + t + " SET \"refer\" = max(\"refer\" - 1, 0) WHERE \"id\" = ?1";
    case STMT_CLR_REFER:
        return "UPDATE " + t + " SET \"refer\" = 0 WHERE \"id\" = ?1";
    case STMT_TABLE_NUM:
        break;
    }
    return std::string();
}

std::string stmt_sql(const db_store *s, db_col_stmt which, int col)
{
    const std::string &t = s->quoted;
    const std::string &c = s->col_quoted[col];
    switch (which) {
    case STMT_FIND:
        return "SELECT " + s->select_list + " FROM " + t + " WHERE " + c + " = ?1 ORDER BY \"id\" LIMIT 1";
    case STMT_FIND_ALL:
        return "SELECT " + s->select_list + " FROM " + t + " WHERE " + c + " = ?1 ORDER BY \"id\"";
    case STMT_COUNT_BY:
        return "SELECT count(*) FROM " + t + " WHERE " + c + " = ?1";
    case STMT_DEL_BY:
        return "DELETE FROM " + t + " WHERE " + c + " = ?1";
    case STMT_SET_COL:
        return "UPDATE " + t + " SET " + c + " = ?1 WHERE \"id\" = ?2";
    case STMT_SET_BY: {
        std::string sets;
        for (size_t i = 0; i < s->col_quoted.size(); i++)
            sets += (i ? ", " : "") + s->col_quoted[i] + " = ?" + std::to_string(i + 1);
        return "UPDATE " + t + " SET " + sets + " WHERE " + c + " = ?" + std::to_string(s->col_quoted.size() + 1);
    }
    case STMT_COL_NUM:
        break;
    }
    return std::string();
}

void db_result_release(db_result_t *result)
{
    if (!result)
        return;
    if (result->rows.next) {
        for (db_list_t *node = result->rows.next; node && node != &result->rows;) {
            db_list_t *next = node->next;
            free(node); // the link is the row's first member
            node = next;
        }
    }
    result->rows.next = result->rows.prev = &result->rows;
    result->row_num = 0;
    result->inited = 0;
}

db_store *bound_store(db_table_t *tb, const char *op)
{
    if (!tb || !tb->inited || !tb->store) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "table handle is not bound");
        return nullptr;
    }
    return tb->store;
}

} // namespace

std::optional<db_mark_t> db_commit_mark(db_table_t *table)
{
    static_assert(std::tuple_size<db_mark_t>::value == host_sqlite::kWalMarkBytes, "a mark is the WAL header");
    db_store *store = bound_store(table, __func__);
    db_mark_t mark;
    if (!store || !store->conn->wal_mark(mark.data()))
        return std::nullopt;
    return mark;
}

db_access::db_access(db_table_t *tb, const char *op)
{
    db_store *s = bound_store(tb, op);
    if (!s)
        return;
    conn_ = s->conn;
    conn_->mu.lock();
    if (!conn_->ready()) {
        conn_->mu.unlock();
        conn_ = nullptr;
        return;
    }
    if (s->generation != conn_->generation) {
        // Statements of a replaced connection are left to it.
        for (auto &stmt : s->table_stmts)
            stmt = nullptr;
        for (auto &list : s->col_stmts)
            list.assign(list.size(), nullptr);
        s->text_stmts.clear();
        s->indexed.assign(s->indexed.size(), 0);
        s->generation = conn_->generation;
    }
    store_ = s;
}

db_access::~db_access()
{
    if (conn_)
        conn_->mu.unlock();
}

sqlite3_stmt *db_access::stmt(db_table_stmt which)
{
    sqlite3_stmt *&slot = store_->table_stmts[which];
    if (!slot)
        slot = host_sqlite::prepare(db(), stmt_sql(store_, which), DB_LOG_MODULE);
    return slot;
}

sqlite3_stmt *db_access::stmt(db_col_stmt which, int col)
{
    if (which != STMT_SET_COL)
        ensure_index(col);
    sqlite3_stmt *&slot = store_->col_stmts[which][col];
    if (!slot)
        slot = host_sqlite::prepare(db(), stmt_sql(store_, which, col), DB_LOG_MODULE);
    return slot;
}

// Makes the index of a column that is looked up by value, once per connection.  Not
// inside a caller's lock (a rollback would take the index away again unnoticed) and not
// while another process writes (the look-up does not wait for it): the next look-up
// tries again.  A database that refuses the index is searched without one.
void db_access::ensure_index(int col)
{
    db_store *s = store_;
    if (s->indexed[col] || s->cols[col].is_unique || !sqlite3_get_autocommit(db()))
        return;
    std::string sql = "CREATE INDEX IF NOT EXISTS " + quote_ident(s->name + "." + s->col_names[col]) + " ON " +
                      s->quoted + " (" + s->col_quoted[col] + ")";
    host_sqlite::wait_when_busy(db(), 0);
    int rc = sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr);
    host_sqlite::wait_when_busy(db(), host_sqlite::kBusyTimeoutMs);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        return;
    if (rc != SQLITE_OK)
        DB_ERR("%s: no index for %s: %s", s->name.c_str(), s->col_names[col].c_str(), sqlite3_errmsg(db()));
    s->indexed[col] = 1;
}

sqlite3_stmt *db_access::text_stmt(const std::string &sql)
{
    std::vector<db_text_stmt> &kept = store_->text_stmts;
    db_text_stmt *oldest = nullptr;
    for (db_text_stmt &entry : kept) {
        if (entry.sql == sql) {
            entry.used = ++store_->text_uses;
            return entry.stmt;
        }
        if (!oldest || entry.used < oldest->used)
            oldest = &entry;
    }
    sqlite3_stmt *stmt = host_sqlite::prepare(db(), sql, DB_LOG_MODULE);
    if (!stmt)
        return nullptr;
    if (kept.size() < kTextStmtMax) {
        kept.push_back(db_text_stmt());
        oldest = &kept.back();
    } else {
        sqlite3_finalize(oldest->stmt);
    }
    oldest->sql = sql;
    oldest->stmt = stmt;
    oldest->used = ++store_->text_uses;
    return stmt;
}

bool db_col_ok(const db_store *store, int col, const char *op)
{
    if (col >= 0 && col < (int)store->cols.size())
        return true;
    prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: no column %d", store->name.c_str(), col);
    return false;
}

bool db_bind_value(db_access &access, sqlite3_stmt *stmt, int param, int col, db_val_t value, const char *op)
{
    const db_col_t &c = access.store()->cols[col];
    int rc = SQLITE_MISUSE;
    switch (c.type) {
    case DB_COL_INT:
        rc = sqlite3_bind_int(stmt, param, value.i);
        break;
    case DB_COL_BIGINT:
        rc = sqlite3_bind_int64(stmt, param, value.l);
        break;
    case DB_COL_FLOAT:
        rc = sqlite3_bind_double(stmt, param, value.f);
        break;
    case DB_COL_DOUBLE:
        rc = sqlite3_bind_double(stmt, param, value.d);
        break;
    case DB_COL_STR: {
        if (!value.s) {
            prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: null text for %s",
                       access.store()->name.c_str(), c.name);
            return false;
        }
        size_t limit = c.length > 0 ? (size_t)c.length : (size_t)-1;
        size_t len = c.length > 0 ? strnlen(value.s, limit + 1) : strlen(value.s);
        if (len > limit) {
            prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: text for %s longer than %d characters",
                       access.store()->name.c_str(), c.name, c.length);
            return false;
        }
        rc = sqlite3_bind_text(stmt, param, value.s, (int)len, SQLITE_STATIC);
        break;
    }
    }
    if (rc != SQLITE_OK) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: cannot bind %s: %s",
                   access.store()->name.c_str(), c.name, sqlite3_errmsg(access.db()));
        return false;
    }
    return true;
}

bool db_bind_row(db_access &access, sqlite3_stmt *stmt, int first_param, const db_val_t *values, const char *op)
{
    if (!values) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: no values", access.store()->name.c_str());
        return false;
    }
    int n = (int)access.store()->cols.size();
    for (int i = 0; i < n; i++) {
        if (!db_bind_value(access, stmt, first_param + i, i, values[i], op))
            return false;
    }
    return true;
}

bool db_step_done(db_access &access, sqlite3_stmt *stmt, const char *op)
{
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE)
        return true;
    prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: %s", access.store()->name.c_str(),
               sqlite3_errmsg(access.db()));
    return false;
}

db_row_t *db_row_from_stmt(const db_store *store, sqlite3_stmt *stmt)
{
    int n = (int)store->cols.size();
    std::array<const unsigned char *, DB_MAX_COLS> texts{};
    std::array<size_t, DB_MAX_COLS> sizes{};
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        if (store->cols[i].type != DB_COL_STR)
            continue;
        texts[i] = sqlite3_column_text(stmt, i + 2);
        sizes[i] = texts[i] ? (size_t)sqlite3_column_bytes(stmt, i + 2) : 0;
        total += sizes[i] + 1;
    }
    db_row_t *row = (db_row_t *)malloc(sizeof(db_row_t) + total);
    if (!row) {
        DB_ERR("%s: out of memory", store->name.c_str());
        return nullptr;
    }
    memset(row, 0, sizeof(db_row_t));
    row->id = sqlite3_column_int(stmt, 0);
    row->refer = sqlite3_column_int(stmt, 1);
    row->col_num = n;
    char *data = row->data;
    for (int i = 0; i < n; i++) {
        db_val_t &v = row->values[i];
        switch (store->cols[i].type) {
        case DB_COL_INT:
            v.i = sqlite3_column_int(stmt, i + 2);
            break;
        case DB_COL_BIGINT:
            v.l = sqlite3_column_int64(stmt, i + 2);
            break;
        case DB_COL_FLOAT:
            v.f = (float)sqlite3_column_double(stmt, i + 2);
            break;
        case DB_COL_DOUBLE:
            v.d = sqlite3_column_double(stmt, i + 2);
            break;
        case DB_COL_STR:
            if (sizes[i])
                memcpy(data, texts[i], sizes[i]);
            data[sizes[i]] = '\0';
            v.s = data;
            data += sizes[i] + 1;
            break;
        }
    }
    return row;
}

int db_fill_result(db_access &access, sqlite3_stmt *stmt, db_result_t *result, const char *op)
{
    if (!result) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: no result", access.store()->name.c_str());
        return 0;
    }
    if (result->inited && result->free == db_result_release)
        db_result_release(result); // a filled result handed in again
    memset(result, 0, sizeof(*result));
    result->rows.next = result->rows.prev = &result->rows;
    const db_store *s = access.store();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        db_row_t *row = db_row_from_stmt(s, stmt);
        if (!row)
            break;
        row->list.next = &result->rows;
        row->list.prev = result->rows.prev;
        result->rows.prev->next = &row->list;
        result->rows.prev = &row->list;
        result->row_num++;
    }
    if (rc != SQLITE_DONE) {
        if (rc != SQLITE_ROW)
            prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: %s", s->name.c_str(),
                       sqlite3_errmsg(access.db()));
        db_result_release(result);
        memset(result, 0, sizeof(*result));
        return 0;
    }
    result->col_num = (int)s->cols.size();
    for (int i = 0; i < result->col_num; i++)
        result->col_names[i] = s->col_names[i].c_str();
    result->inited = 1;
    result->free = db_result_release;
    return 1;
}

// The lock is the database's write transaction (BEGIN IMMEDIATE), so it also keeps out
// every other process.  The locking thread holds the connection's mutex from lock() to
// the matching unlock(): other threads of the process wait, and the same thread may
// lock again (nested locks commit with the outermost unlock).
int db_lock(db_table_t *tb)
{
    db_store *s = bound_store(tb, __func__);
    if (!s)
        return 0;
    host_sqlite::conn *c = s->conn;
    c->mu.lock();
    if (!c->ready()) {
        c->mu.unlock();
        return 0;
    }
    if (c->lock_depth == 0 && !host_sqlite::exec(c->db, "BEGIN IMMEDIATE", DB_LOG_MODULE)) {
        c->mu.unlock();
        return 0;
    }
    c->lock_depth++;
    return 1;
}

namespace {

// Enters the connection of a handle whose lock the calling thread must hold; null
// (logged) otherwise.  On success the mutex is held once more than before.
host_sqlite::conn *held_conn(db_table_t *tb, const char *op)
{
    db_store *s = bound_store(tb, op);
    if (!s)
        return nullptr;
    host_sqlite::conn *c = s->conn;
    if (!c->mu.try_lock()) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: not locked by this thread", s->name.c_str());
        return nullptr;
    }
    if (c->lock_depth == 0) {
        c->mu.unlock();
        prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: not locked", s->name.c_str());
        return nullptr;
    }
    return c;
}

} // namespace

int db_unlock(db_table_t *tb)
{
    host_sqlite::conn *c = held_conn(tb, __func__);
    if (!c)
        return 0;
    int ok = 1;
    if (--c->lock_depth == 0) {
        if (sqlite3_get_autocommit(c->db)) {
            DB_ERR("%s: the transaction was lost", tb->name);
            ok = 0;
        } else if (!host_sqlite::exec(c->db, "COMMIT", DB_LOG_MODULE)) {
            host_sqlite::exec(c->db, "ROLLBACK", DB_LOG_MODULE);
            ok = 0;
        }
    }
    c->mu.unlock(); // held_conn's
    c->mu.unlock(); // the matching lock()'s
    return ok;
}

int db_rollback(db_table_t *tb)
{
    host_sqlite::conn *c = held_conn(tb, __func__);
    if (!c)
        return 0;
    int ok = sqlite3_get_autocommit(c->db) ? 1 : host_sqlite::exec(c->db, "ROLLBACK", DB_LOG_MODULE);
    for (int depth = c->lock_depth; depth >= 0; depth--)
        c->mu.unlock();
    c->lock_depth = 0;
    return ok;
}

namespace {

// Leaves the handle answering every operation with a failure.
int unbind(db_table_t *table)
{
    table->inited = 0;
    table->store = nullptr;
    db_table_set_ops(table);
    return 0;
}

} // namespace

// Getters bind their handle again on every call, possibly while another thread uses it:
// a handle already bound to the same table is therefore left untouched.
extern "C" int db_table_init(const char *db_name, db_table_t *table, const char *table_name, const db_col_t *cols,
                             int col_num)
{
    if (!table) {
        DB_ERR("no table handle");
        return 0;
    }
    if (!db_name || !table_name || !table_name[0]) {
        DB_ERR("no database or table name");
        return unbind(table);
    }
    if (!schema_ok(cols, col_num))
        return unbind(table);
    std::string file = db_file(db_name);
    if (file.empty()) {
        DB_ERR("bad database name %s", db_name);
        return unbind(table);
    }
    db_store *s = store_for(file, db_name, table_name, cols, col_num);
    if (!s)
        return unbind(table);
    if (table->inited && table->store == s && table->cols == cols && table->col_num == col_num &&
        table->lock == db_lock)
        return 1;
    table->name = s->name.c_str();
    table->db_name = s->db_name.c_str();
    table->store = s;
    table->cols = cols;
    table->col_num = col_num;
    db_table_set_ops(table);
    table->inited = 1;
    return 1;
}
