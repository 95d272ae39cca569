#include "devsim/meshagent/table_io.h"

#include <cjson/cJSON.h>
#include <math.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/devroot.h"
#include "platform/log.h"

namespace meshagent {

namespace {

constexpr char log_module[] = "mesh";

struct json_free {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_free>;

struct text_free {
    void operator()(char *t) const { cJSON_free(t); }
};

// One column of the current result row as JSON.
cJSON *column_json(sqlite3_stmt *stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return cJSON_CreateNumber((double)sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
        return cJSON_CreateNumber(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT:
        return cJSON_CreateString(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)));
    default:
        return cJSON_CreateNull();
    }
}

// Binds a JSON value (number, string or null) as parameter `at`; false for other kinds.
bool bind_json(sqlite3_stmt *stmt, int at, const cJSON *value)
{
    if (cJSON_IsNull(value))
        return sqlite3_bind_null(stmt, at) == SQLITE_OK;
    if (cJSON_IsString(value))
        return sqlite3_bind_text(stmt, at, value->valuestring, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    if (cJSON_IsNumber(value)) {
        double d = value->valuedouble;
        if (d == floor(d) && fabs(d) < 9007199254740992.0)
            return sqlite3_bind_int64(stmt, at, (sqlite3_int64)d) == SQLITE_OK;
        return sqlite3_bind_double(stmt, at, d) == SQLITE_OK;
    }
    return false;
}

bool step_done(sqlite3_stmt *stmt)
{
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE;
}

} // namespace

table_io::table_io(const copy_rule &rule, std::function<long long()> own_value)
    : rule_(rule), own_value_(std::move(own_value)), quoted_table_(host_sqlite::quote_ident(rule.table))
{
}

host_sqlite::conn *table_io::connection()
{
    if (!conn_)
        conn_ = host_sqlite::conn_for(dev_path(rule_.db_path));
    return conn_;
}

bool table_io::reading(const std::function<bool()> &work)
{
    if (!connection())
        return false;
    std::lock_guard<std::recursive_mutex> hold(conn_->mu);
    if (!conn_->ready() || !host_sqlite::exec(conn_->db, "BEGIN", log_module))
        return false;
    bool ok = load_columns() && work();
    // A read transaction has nothing to keep: its end only lets the snapshot go.
    return host_sqlite::exec(conn_->db, "COMMIT", log_module) && ok;
}

// The copied columns as the table has them now (the table may have been made after the
// agent started).
bool table_io::load_columns()
{
    columns_.clear();
    host_sqlite::stmt_ptr info(
        host_sqlite::prepare(conn_->db, "SELECT name FROM pragma_table_info(?1)", log_module));
    if (!info || sqlite3_bind_text(info.get(), 1, rule_.table, -1, SQLITE_STATIC) != SQLITE_OK)
        return false;
    bool has_key = false;
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char *>(sqlite3_column_text(info.get(), 0));
        has_key = has_key || name == rule_.key;
        if (name != "id" && name != "refer" && name != rule_.own_column)
            columns_.push_back(name);
    }
    return has_key; // no table (yet), or not the table this rule is about
}

bool table_io::written_elsewhere()
{
    host_sqlite::stmt_ptr stmt(host_sqlite::prepare(conn_->db, "PRAGMA data_version", log_module));
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW)
        return true;
    long long version = sqlite3_column_int64(stmt.get(), 0);
    bool written = version != seen_version_;
    seen_version_ = version;
    return written;
}

namespace {

// The copied columns of the current result row, from column `first` on, as the JSON
// object text the agent compares and sends.
bool row_text(sqlite3_stmt *stmt, int first, const std::vector<std::string> &columns, std::string &text)
{
    json_ptr object(cJSON_CreateObject());
    for (size_t i = 0; i < columns.size(); i++)
        cJSON_AddItemToObject(object.get(), columns[i].c_str(), column_json(stmt, (int)i + first));
    std::unique_ptr<char, text_free> printed(cJSON_PrintUnformatted(object.get()));
    if (!printed)
        return false;
    text = printed.get();
    return true;
}

} // namespace

bool table_io::read(table_rows &rows)
{
    std::string sql = "SELECT " + host_sqlite::quote_ident(rule_.key);
    for (const std::string &c : columns_)
        sql += ", " + host_sqlite::quote_ident(c);
    sql += " FROM " + quoted_table_;
    host_sqlite::stmt_ptr stmt(host_sqlite::prepare(conn_->db, sql, log_module));
    if (!stmt)
        return false;
    rows.clear();
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const unsigned char *key = sqlite3_column_text(stmt.get(), 0);
        if (!key) // a row without key is nobody's to copy
            continue;
        if (!row_text(stmt.get(), 1, columns_, rows[reinterpret_cast<const char *>(key)]))
            return false;
    }
    return rc == SQLITE_DONE;
}

struct table_io::writing {
    host_sqlite::stmt_ptr find, update, insert, remove;
};

bool table_io::apply(const std::vector<update> &changes, size_t &changed)
{
    changed = 0;
    writing w;
    std::chrono::steady_clock::duration held{};
    for (size_t next = 0; next < changes.size();) {
        // A writer that waits for the store gets in here: the store is free at least as
        // long as the agent held it, so a waiter's next try finds it free as often as not
        // however seldom a loaded machine lets it try.
        if (next)
            std::this_thread::sleep_for(std::max(held, std::chrono::steady_clock::duration(
                                                           std::chrono::milliseconds(pause_ms))));
        if (!connection())
            return false;
        std::lock_guard<std::recursive_mutex> hold(conn_->mu);
        if (!conn_->ready() || !host_sqlite::exec(conn_->db, "BEGIN IMMEDIATE", log_module))
            return false;
        auto started = std::chrono::steady_clock::now();
        bool ok = (next || (load_columns() && prepare(w))) && apply_piece(w, changes, next, changed);
        if (!host_sqlite::exec(conn_->db, ok ? "COMMIT" : "ROLLBACK", log_module) || !ok)
            return false;
        held = std::chrono::steady_clock::now() - started;
    }
    return true;
}

// Inside the first write transaction: the statements of every piece.
bool table_io::prepare(writing &w)
{
    const std::string key = host_sqlite::quote_ident(rule_.key);
    std::string select, set, names, params;
    for (size_t i = 0; i < columns_.size(); i++) {
        std::string col = host_sqlite::quote_ident(columns_[i]);
        std::string at = "?" + std::to_string(i + 1);
        select += (i ? ", " : "") + col;
        set += (i ? ", " : "") + col + " = " + at;
        names += col + ", ";
        params += at + ", ";
    }
    const std::string last_at = "?" + std::to_string(columns_.size() + 1); // the key, or the own column
    w.find.reset(host_sqlite::prepare(conn_->db, "SELECT " + select + " FROM " + quoted_table_ + " WHERE " + key +
                                                     " = ?1",
                                      log_module));
    w.update.reset(host_sqlite::prepare(
        conn_->db, "UPDATE " + quoted_table_ + " SET " + set + " WHERE " + key + " = " + last_at, log_module));
    w.insert.reset(host_sqlite::prepare(conn_->db,
                                        "INSERT INTO " + quoted_table_ + " (" + names +
                                            host_sqlite::quote_ident(rule_.own_column) + ") VALUES (" + params +
                                            last_at + ")",
                                        log_module));
    w.remove.reset(
        host_sqlite::prepare(conn_->db, "DELETE FROM " + quoted_table_ + " WHERE " + key + " = ?1", log_module));
    return w.find && w.update && w.insert && w.remove;
}

// Inside a write transaction: the changes from `next` on until the piece is full;
// `next` moves past them.
bool table_io::apply_piece(writing &w, const std::vector<update> &changes, size_t &next, size_t &changed)
{
    auto started = std::chrono::steady_clock::now();
    for (size_t n = 0; next < changes.size() && n < piece_rows; n++) {
        if (!apply_one(w, changes[next++], changed))
            return false;
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(piece_ms))
            break;
    }
    return true;
}

bool table_io::apply_one(writing &w, const update &u, size_t &changed)
{
    const change &c = u.now;
    // What the row is now, against what the agent last read of it.
    if (sqlite3_bind_text(w.find.get(), 1, c.key.c_str(), -1, SQLITE_STATIC) != SQLITE_OK)
        return false;
    int rc = sqlite3_step(w.find.get());
    std::string now;
    bool present = rc == SQLITE_ROW;
    bool ok = (rc == SQLITE_DONE || present) && (!present || row_text(w.find.get(), 0, columns_, now));
    sqlite3_reset(w.find.get());
    sqlite3_clear_bindings(w.find.get());
    if (!ok)
        return false;
    if (c.removed ? !present : (present && now == c.values))
        return true; // as the change says already (the node's sentrad decided the same)
    if (present != u.had_row || (present && now != u.before))
        return true; // changed here meanwhile: that change is the newer one
    if (c.removed) {
        if (sqlite3_bind_text(w.remove.get(), 1, c.key.c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
            !step_done(w.remove.get()))
            return false;
        changed += (size_t)sqlite3_changes(conn_->db);
        return true;
    }
    json_ptr values(cJSON_Parse(c.values.c_str()));
    if (!cJSON_IsObject(values.get()))
        return false;
    // Every copied column of this table, by name; a value this table has no column for
    // is not taken.
    sqlite3_stmt *write = present ? w.update.get() : w.insert.get();
    for (size_t i = 0; i < columns_.size(); i++) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(values.get(), columns_[i].c_str());
        bool taken = v && (columns_[i] != rule_.key || (cJSON_IsString(v) && c.key == v->valuestring));
        if (!taken) {
            prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "a copy of %s %s \"%s\": not taken",
                       rule_.name, v ? "under another key than" : "without", columns_[i].c_str());
            sqlite3_clear_bindings(write);
            return true;
        }
        if (!bind_json(write, (int)i + 1, v))
            return false;
    }
    const int last = (int)columns_.size() + 1;
    if ((present ? sqlite3_bind_text(write, last, c.key.c_str(), -1, SQLITE_STATIC)
                 : sqlite3_bind_int64(write, last, own_value_())) != SQLITE_OK ||
        !step_done(write))
        return false;
    changed++;
    return true;
}

} // namespace meshagent
