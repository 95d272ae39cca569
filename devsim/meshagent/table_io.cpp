#include "devsim/meshagent/table_io.h"

#include <cjson/cJSON.h>
#include <math.h>

#include <memory>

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

bool table_io::transaction(const std::function<bool()> &work)
{
    if (!conn_)
        conn_ = host_sqlite::conn_for(dev_path(rule_.db_path));
    if (!conn_)
        return false;
    std::lock_guard<std::recursive_mutex> hold(conn_->mu);
    if (!conn_->ready() || !host_sqlite::exec(conn_->db, "BEGIN IMMEDIATE", log_module))
        return false;
    bool ok = load_columns() && work();
    if (!host_sqlite::exec(conn_->db, ok ? "COMMIT" : "ROLLBACK", log_module))
        return false;
    return ok;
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
        if (!key)
            continue; // a row without key is nobody's to copy
        json_ptr object(cJSON_CreateObject());
        for (size_t i = 0; i < columns_.size(); i++)
            cJSON_AddItemToObject(object.get(), columns_[i].c_str(), column_json(stmt.get(), (int)i + 1));
        std::unique_ptr<char, text_free> text(cJSON_PrintUnformatted(object.get()));
        if (!text)
            return false;
        rows[reinterpret_cast<const char *>(key)] = text.get();
    }
    return rc == SQLITE_DONE;
}

bool table_io::apply(const std::vector<update> &changes, size_t &changed)
{
    changed = 0;
    for (const update &u : changes)
        if (!apply_one(u.now, changed))
            return false;
    return true;
}

bool table_io::apply_one(const change &c, size_t &changed)
{
    const std::string key = host_sqlite::quote_ident(rule_.key);
    if (c.removed) {
        host_sqlite::stmt_ptr del(
            host_sqlite::prepare(conn_->db, "DELETE FROM " + quoted_table_ + " WHERE " + key + " = ?1", log_module));
        if (!del || sqlite3_bind_text(del.get(), 1, c.key.c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
            !step_done(del.get()))
            return false;
        changed += (size_t)sqlite3_changes(conn_->db);
        return true;
    }
    json_ptr values(cJSON_Parse(c.values.c_str()));
    if (!cJSON_IsObject(values.get()))
        return false;
    // Every copied column of this table, by name; a value this table has no column for
    // is not taken.
    std::vector<const cJSON *> bound;
    for (const std::string &column : columns_) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(values.get(), column.c_str());
        if (!v) {
            prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "a copy of %s without \"%s\": not taken",
                       rule_.name, column.c_str());
            return true;
        }
        if (column == rule_.key && !(cJSON_IsString(v) && c.key == v->valuestring)) {
            prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "a copy of %s under another key: not taken",
                       rule_.name);
            return true;
        }
        bound.push_back(v);
    }
    std::string set, names, params;
    for (size_t i = 0; i < columns_.size(); i++) {
        std::string col = host_sqlite::quote_ident(columns_[i]);
        std::string at = "?" + std::to_string(i + 1);
        set += (i ? ", " : "") + col + " = " + at;
        names += col + ", ";
        params += at + ", ";
    }
    const std::string last_at = "?" + std::to_string(columns_.size() + 1); // the key, or the own column
    host_sqlite::stmt_ptr update(host_sqlite::prepare(
        conn_->db, "UPDATE " + quoted_table_ + " SET " + set + " WHERE " + key + " = " + last_at, log_module));
    host_sqlite::stmt_ptr insert(host_sqlite::prepare(
        conn_->db,
        "INSERT INTO " + quoted_table_ + " (" + names + host_sqlite::quote_ident(rule_.own_column) + ") VALUES (" +
            params + last_at + ")",
        log_module));
    if (!update || !insert)
        return false;
    for (size_t i = 0; i < bound.size(); i++) {
        if (!bind_json(update.get(), (int)i + 1, bound[i]) || !bind_json(insert.get(), (int)i + 1, bound[i]))
            return false;
    }
    if (sqlite3_bind_text(update.get(), (int)columns_.size() + 1, c.key.c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
        !step_done(update.get()))
        return false;
    if (sqlite3_changes(conn_->db) > 0) {
        changed++;
        return true;
    }
    if (sqlite3_bind_int64(insert.get(), (int)columns_.size() + 1, own_value_()) != SQLITE_OK ||
        !step_done(insert.get()))
        return false;
    changed++;
    return true;
}

} // namespace meshagent
