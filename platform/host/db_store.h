// Inner workings of the host table store, shared by db_store.cpp (binding, statements,
// values, rows, locking) and db_table.cpp (the operations of db_table_t).
//
// A `db_store` is what one process knows about one table of one database: its schema,
// its quoted names, its prepared statements (those of the callers' SQL texts too) and
// which columns it has made sure are indexed.  Every handle bound to the same table
// with the same schema shares one `db_store`; it lives as long as the process.  The
// statements belong to the database's connection and are only used with the
// connection's mutex held.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/db.h"
#include "platform/host/sqlite_conn.h"
#include "platform/log.h"

#define DB_LOG_MODULE "db"
#define DB_ERR(...) prod_debug(__func__, __LINE__, PROD_DBG_ERROR, DB_LOG_MODULE, __VA_ARGS__)

// Statements of a whole table.
enum db_table_stmt {
    STMT_INSERT,
    STMT_REPLACE,
    STMT_IGNORE,
    STMT_GET,
    STMT_SET,
    STMT_DEL,
    STMT_ALL,
    STMT_CLEAR,
    STMT_COUNT,
    STMT_INC_REFER,
    STMT_DEC_REFER,
    STMT_CLR_REFER,
    STMT_TABLE_NUM
};

// Statements about one column.
enum db_col_stmt {
    STMT_FIND,
    STMT_FIND_ALL,
    STMT_COUNT_BY,
    STMT_DEL_BY,
    STMT_SET_COL,
    STMT_SET_BY,
    STMT_COL_NUM
};

// A statement of a caller's SQL text (select, update, delete_where) kept for its next use.
struct db_text_stmt {
    std::string sql;
    sqlite3_stmt *stmt = nullptr;
    unsigned long long used = 0; // when last used, on the store's own count
};

// Statements of callers' texts kept per table: the most recently used ones.
constexpr size_t kTextStmtMax = 16;

struct db_store {
    host_sqlite::conn *conn = nullptr;
    std::string db_name;
    std::string name;
    std::vector<db_col_t> cols;          // copies; names point into col_names
    std::vector<std::string> col_names;  // as stored
    std::vector<std::string> col_quoted; // quoted for SQL
    std::string quoted;                  // the table's name, quoted
    std::string select_list;             // "id", "refer", then every column
    unsigned generation = 0;             // of the connection the statements were made on
    sqlite3_stmt *table_stmts[STMT_TABLE_NUM] = {};
    std::vector<sqlite3_stmt *> col_stmts[STMT_COL_NUM];
    std::vector<db_text_stmt> text_stmts; // at most kTextStmtMax
    unsigned long long text_uses = 0;
    std::vector<char> indexed; // per column: looked up by value, and its index made (or not makeable)
};

// Holds the connection of a table for one operation; `ok` is false (and logged) when
// the handle is not bound or the database cannot be opened.
class db_access {
public:
    explicit db_access(db_table_t *tb, const char *op);
    ~db_access();
    db_access(const db_access &) = delete;
    db_access &operator=(const db_access &) = delete;

    bool ok() const { return store_ != nullptr; }
    db_store *store() const { return store_; }
    sqlite3 *db() const { return store_->conn->db; }

    // The cached statement (prepared on first use); null (logged) on failure.  A
    // statement that looks rows up by a column's value first makes sure the column has
    // an index (see db_store.cpp).
    sqlite3_stmt *stmt(db_table_stmt which);
    sqlite3_stmt *stmt(db_col_stmt which, int col);

    // The statement of a caller's SQL text, kept for the next call with the same text;
    // null (logged) when SQLite refuses the text.  Reset after use like the others.
    sqlite3_stmt *text_stmt(const std::string &sql);

private:
    void ensure_index(int col);

    db_store *store_ = nullptr;
    host_sqlite::conn *conn_ = nullptr;
};

// Checks a column number; false (logged under `op`) when it is out of range.
bool db_col_ok(const db_store *store, int col, const char *op);

// Binds `value` as column `col` to parameter `param`; false (logged) when the value is
// unusable: a null text or a text longer than the column's length.
bool db_bind_value(db_access &access, sqlite3_stmt *stmt, int param, int col, db_val_t value, const char *op);

// Binds every column's value to parameters first_param, first_param + 1, ...
bool db_bind_row(db_access &access, sqlite3_stmt *stmt, int first_param, const db_val_t *values, const char *op);

// Steps a statement that returns no row; false (logged) on error.
bool db_step_done(db_access &access, sqlite3_stmt *stmt, const char *op);

// Builds a row from the current result row of a statement made with `select_list`:
// one allocation, released with free().  Null (logged) when out of memory.
db_row_t *db_row_from_stmt(const db_store *store, sqlite3_stmt *stmt);

// Runs a statement made with `select_list` and fills `result` with its rows.
// 1 when the query ran (also without rows), 0 on error (result left zero-filled).
int db_fill_result(db_access &access, sqlite3_stmt *stmt, db_result_t *result, const char *op);

// Fills the operation slots of a handle (db_table.cpp).
void db_table_set_ops(db_table_t *tb);

// The cross-process write lock of the table's database (see db.h / lock()).
int db_lock(db_table_t *tb);
int db_unlock(db_table_t *tb);
int db_rollback(db_table_t *tb);
