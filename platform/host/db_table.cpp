// The operations of a table handle (db_table_t), over the statements of db_store.cpp.
//
// Results, beyond "non-zero for success":
// - add and add_or_replace give the id of the stored row (add_or_replace removes the
//   row holding the same unique value and stores a new one, with a new id);
//   add_or_ignore gives 1 whether the row was added or a row with the same unique value
//   was already there; add_multi stores every row or none.
// - get and find give a new row (the lowest id among the matches of find), or null when
//   nothing matches or on error.
// - Operations on one row id (set, set_col, update_row, del, inc_refer, dec_refer,
//   clr_refer) fail when no row has that id; operations on matching values (set_by,
//   del_by, update, delete_where) succeed when the statement ran, however many rows
//   it changed.
// - find_all, all and select give 1 when the query ran, also when it matched no row
//   (the result is then filled with an empty list), and 0 on error (nothing to release).
// - count and count_by give the number of rows, or -1 on error.
// - "refer" is a hidden column of every table: inc_refer adds 1, dec_refer takes 1
//   away (never below 0), clr_refer sets 0; rows carry it in db_row_t.refer.
// - select, update and delete_where take SQL texts with back-quoted column names
//   ("`ip` = '10.0.0.5'"), which the caller builds from its own numbers, dates and
//   names; they must never carry outside input.  The text must be a single expression
//   (a second statement is refused).  The three integer arguments of select are unused
//   (pass 0).  update with a null WHERE text changes every row; delete_where needs one
//   (use clear to empty a table).
// - Bad input (an unbound handle, a null value list or text, a column out of range, a
//   text longer than its column) fails with an error line and changes nothing.
#include <string.h>

#include <string>

#include "platform/host/db_store.h"
#include "platform/log.h"

using host_sqlite::stmt_use;

namespace {

// Runs an insert statement with one value per column.
bool insert_row(db_access &access, db_table_stmt which, const db_val_t *values, const char *op)
{
    sqlite3_stmt *stmt = access.stmt(which);
    if (!stmt)
        return false;
    stmt_use use(stmt);
    return db_bind_row(access, stmt, 1, values, op) && db_step_done(access, stmt, op);
}

int op_add(db_table_t *tb, const db_val_t *values)
{
    db_access access(tb, __func__);
    if (!access.ok() || !insert_row(access, STMT_INSERT, values, __func__))
        return 0;
    return (int)sqlite3_last_insert_rowid(access.db());
}

int op_add_or_replace(db_table_t *tb, const db_val_t *values)
{
    db_access access(tb, __func__);
    if (!access.ok() || !insert_row(access, STMT_REPLACE, values, __func__))
        return 0;
    return (int)sqlite3_last_insert_rowid(access.db());
}

int op_add_or_ignore(db_table_t *tb, const db_val_t *values)
{
    db_access access(tb, __func__);
    return access.ok() && insert_row(access, STMT_IGNORE, values, __func__) ? 1 : 0;
}

int op_add_multi(db_table_t *tb, const db_val_t *rows, int row_num)
{
    if (!rows || row_num < 0) {
        DB_ERR("no rows");
        return 0;
    }
    if (!db_lock(tb))
        return 0;
    bool ok;
    {
        db_access access(tb, __func__);
        ok = access.ok() && host_sqlite::exec(access.db(), "SAVEPOINT add_multi", DB_LOG_MODULE);
        if (ok) {
            for (int r = 0; ok && r < row_num; r++)
                ok = insert_row(access, STMT_INSERT, rows + (size_t)r * (size_t)tb->col_num, __func__);
            if (!ok)
                host_sqlite::exec(access.db(), "ROLLBACK TO add_multi", DB_LOG_MODULE);
            host_sqlite::exec(access.db(), "RELEASE add_multi", DB_LOG_MODULE);
        }
    }
    return db_unlock(tb) && ok ? 1 : 0;
}

// Steps a statement made with the select list that gives at most one row.
db_row_t *one_row(db_access &access, sqlite3_stmt *stmt, const char *op)
{
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        return db_row_from_stmt(access.store(), stmt);
    if (rc != SQLITE_DONE)
        prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: %s", access.store()->name.c_str(),
                   sqlite3_errmsg(access.db()));
    return nullptr;
}

db_row_t *op_get(db_table_t *tb, int id)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = access.ok() ? access.stmt(STMT_GET) : nullptr;
    if (!stmt)
        return nullptr;
    stmt_use use(stmt);
    sqlite3_bind_int(stmt, 1, id);
    return one_row(access, stmt, __func__);
}

// Steps a statement that changes rows; the number changed, or -1 on error.
int changed_rows(db_access &access, sqlite3_stmt *stmt, const char *op)
{
    return db_step_done(access, stmt, op) ? sqlite3_changes(access.db()) : -1;
}

int op_set(db_table_t *tb, int id, const db_val_t *values)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = access.ok() ? access.stmt(STMT_SET) : nullptr;
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    if (!db_bind_row(access, stmt, 1, values, __func__))
        return 0;
    sqlite3_bind_int(stmt, tb->col_num + 1, id);
    return changed_rows(access, stmt, __func__) > 0;
}

int op_set_col(db_table_t *tb, int id, int col, db_val_t value)
{
    db_access access(tb, __func__);
    if (!access.ok() || !db_col_ok(access.store(), col, __func__))
        return 0;
    sqlite3_stmt *stmt = access.stmt(STMT_SET_COL, col);
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    if (!db_bind_value(access, stmt, 1, col, value, __func__))
        return 0;
    sqlite3_bind_int(stmt, 2, id);
    return changed_rows(access, stmt, __func__) > 0;
}

int op_set_by(db_table_t *tb, int col, db_val_t key, const db_val_t *values)
{
    db_access access(tb, __func__);
    if (!access.ok() || !db_col_ok(access.store(), col, __func__))
        return 0;
    sqlite3_stmt *stmt = access.stmt(STMT_SET_BY, col);
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    if (!db_bind_row(access, stmt, 1, values, __func__) ||
        !db_bind_value(access, stmt, tb->col_num + 1, col, key, __func__))
        return 0;
    return changed_rows(access, stmt, __func__) >= 0;
}

int op_update_row(db_table_t *tb, const db_row_t *row)
{
    if (!row || (tb && row->col_num != tb->col_num)) {
        DB_ERR("no row, or a row of another table");
        return 0;
    }
    return op_set(tb, row->id, row->values);
}

// Runs a cached statement on one row id.
int on_id(db_table_t *tb, db_table_stmt which, int id, const char *op)
{
    db_access access(tb, op);
    sqlite3_stmt *stmt = access.ok() ? access.stmt(which) : nullptr;
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    sqlite3_bind_int(stmt, 1, id);
    return changed_rows(access, stmt, op) > 0;
}

int op_del(db_table_t *tb, int id) { return on_id(tb, STMT_DEL, id, __func__); }
int op_inc_refer(db_table_t *tb, int id) { return on_id(tb, STMT_INC_REFER, id, __func__); }
int op_dec_refer(db_table_t *tb, int id) { return on_id(tb, STMT_DEC_REFER, id, __func__); }
int op_clr_refer(db_table_t *tb, int id) { return on_id(tb, STMT_CLR_REFER, id, __func__); }

// The cached statement of a column with the value bound to its first parameter; null
// (logged) on bad input.
sqlite3_stmt *by_value(db_access &access, db_col_stmt which, int col, db_val_t value, const char *op)
{
    if (!access.ok() || !db_col_ok(access.store(), col, op))
        return nullptr;
    sqlite3_stmt *stmt = access.stmt(which, col);
    if (stmt && !db_bind_value(access, stmt, 1, col, value, op)) {
        sqlite3_clear_bindings(stmt);
        return nullptr;
    }
    return stmt;
}

int op_del_by(db_table_t *tb, int col, db_val_t value)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = by_value(access, STMT_DEL_BY, col, value, __func__);
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    return changed_rows(access, stmt, __func__) >= 0;
}

db_row_t *op_find(db_table_t *tb, int col, db_val_t value)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = by_value(access, STMT_FIND, col, value, __func__);
    if (!stmt)
        return nullptr;
    stmt_use use(stmt);
    return one_row(access, stmt, __func__);
}

int op_find_all(db_table_t *tb, int col, db_val_t value, db_result_t *result)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = by_value(access, STMT_FIND_ALL, col, value, __func__);
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    return db_fill_result(access, stmt, result, __func__);
}

int op_all(db_table_t *tb, db_result_t *result)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = access.ok() ? access.stmt(STMT_ALL) : nullptr;
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    return db_fill_result(access, stmt, result, __func__);
}

int op_clear(db_table_t *tb)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = access.ok() ? access.stmt(STMT_CLEAR) : nullptr;
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    return changed_rows(access, stmt, __func__) >= 0;
}

// Steps a count(*) statement; -1 on error.
int counted(db_access &access, sqlite3_stmt *stmt, const char *op)
{
    if (sqlite3_step(stmt) == SQLITE_ROW)
        return sqlite3_column_int(stmt, 0);
    prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: %s", access.store()->name.c_str(),
               sqlite3_errmsg(access.db()));
    return -1;
}

int op_count(db_table_t *tb)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = access.ok() ? access.stmt(STMT_COUNT) : nullptr;
    if (!stmt)
        return -1;
    stmt_use use(stmt);
    return counted(access, stmt, __func__);
}

int op_count_by(db_table_t *tb, int col, db_val_t value)
{
    db_access access(tb, __func__);
    sqlite3_stmt *stmt = by_value(access, STMT_COUNT_BY, col, value, __func__);
    if (!stmt)
        return -1;
    stmt_use use(stmt);
    return counted(access, stmt, __func__);
}

// The kept statement around a caller's SQL text; null (logged) when the text is missing
// or not one expression.
sqlite3_stmt *caller_sql(db_access &access, const char *text, const std::string &sql, const char *op)
{
    if (!text) {
        prod_debug(op, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, "%s: no SQL text", access.store()->name.c_str());
        return nullptr;
    }
    return access.text_stmt(sql);
}

int op_select(db_table_t *tb, const char *where, int a1, int a2, int a3, db_result_t *result)
{
    db_access access(tb, __func__);
    if (!access.ok())
        return 0;
    const db_store *s = access.store();
    sqlite3_stmt *stmt = caller_sql(
        access, where,
        where ? "SELECT " + s->select_list + " FROM " + s->quoted + " WHERE (" + where + ") ORDER BY \"id\"" : "",
        __func__);
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    return db_fill_result(access, stmt, result, __func__);
}

int op_update(db_table_t *tb, const char *set, const char *where)
{
    db_access access(tb, __func__);
    if (!access.ok())
        return 0;
    std::string sql;
    if (set) {
        sql = "UPDATE " + access.store()->quoted + " SET " + set;
        if (where)
            sql += std::string(" WHERE (") + where + ")";
    }
    sqlite3_stmt *stmt = caller_sql(access, set, sql, __func__);
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    return changed_rows(access, stmt, __func__) >= 0;
}

int op_delete_where(db_table_t *tb, const char *where)
{
    db_access access(tb, __func__);
    if (!access.ok())
        return 0;
    sqlite3_stmt *stmt = caller_sql(
        access, where, where ? "DELETE FROM " + access.store()->quoted + " WHERE (" + where + ")" : "", __func__);
    if (!stmt)
        return 0;
    stmt_use use(stmt);
    return changed_rows(access, stmt, __func__) >= 0;
}

} // namespace

void db_table_set_ops(db_table_t *tb)
{
    tb->lock = db_lock;
    tb->unlock = db_unlock;
    tb->rollback = db_rollback;
    tb->add = op_add;
    tb->add_multi = op_add_multi;
    tb->add_or_replace = op_add_or_replace;
    tb->add_or_ignore = op_add_or_ignore;
    tb->get = op_get;
    tb->set = op_set;
    tb->set_col = op_set_col;
    tb->set_by = op_set_by;
    tb->update_row = op_update_row;
    tb->del = op_del;
    tb->del_by = op_del_by;
    tb->find = op_find;
    tb->find_all = op_find_all;
    tb->all = op_all;
    tb->clear = op_clear;
    tb->count = op_count;
    tb->count_by = op_count_by;
    tb->inc_refer = op_inc_refer;
    tb->dec_refer = op_dec_refer;
    tb->clr_refer = op_clr_refer;
    tb->select = op_select;
    tb->update = op_update;
    tb->delete_where = op_delete_where;
}
