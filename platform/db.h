// Table store: named tables in SQLite databases, shared by the device's processes.
//
// Ownership: a db_row_t returned by get/find, or unlinked from a result, belongs to the
// caller and is released with free().  A db_result_t is zero-filled by the caller before
// a query; after a non-zero find_all/all/select the caller walks `rows` and calls
// result->free(result), which releases the rows still linked.  After a zero return
// nothing is to be released.
//
// Operations return non-zero for success.  String values longer than the column's
// `length` are refused (the operation fails and logs an error).  find_all, all and
// select return non-zero when the query ran, also when it matched no row; count and
// count_by return -1 on error.  select, update and delete take SQL texts with
// back-quoted column names ("`user id` = 3"), which callers build from their own
// numbers, dates and names only, never from outside input.  The host store's choices
// for each operation are listed in platform/host/db_table.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DB_MAX_COLS 100

typedef struct db_list {
    struct db_list *next, *prev;
} db_list_t;

typedef enum {
    DB_COL_INT = 0,
    DB_COL_BIGINT = 1,
    DB_COL_FLOAT = 2,
    DB_COL_DOUBLE = 3,
    DB_COL_STR = 4,
} db_col_type_t;

typedef struct {
    int index;
    const char *name;
    db_col_type_t type;
    int is_unique;
    int length; // most characters of a string column, else 0
} db_col_t;

typedef union {
    int i;
    int64_t l;
    float f;
    double d;
    const char *s;
} db_val_t;

typedef struct db_row {
    db_list_t list;
    int id;
    int refer;
    int col_num;
    db_val_t values[DB_MAX_COLS];
    char data[]; // the row's strings; values[].s point in here
} db_row_t;

typedef struct db_result {
    db_list_t rows; // of db_row_t, linked through db_row_t.list
    int row_num;
    const char *col_names[DB_MAX_COLS];
    int col_num;
    int inited;
    void (*free)(struct db_result *result);
} db_result_t;

struct db_store;

typedef struct db_table {
    const char *name;
    const char *db_name;
    struct db_store *store; // store-private
    const db_col_t *cols;
    int col_num;
    int inited;

    int (*lock)(struct db_table *tb);
    int (*unlock)(struct db_table *tb);
    int (*rollback)(struct db_table *tb);
    int (*add)(struct db_table *tb, const db_val_t *values);
    int (*add_multi)(struct db_table *tb, const db_val_t *rows, int row_num);
    int (*add_or_replace)(struct db_table *tb, const db_val_t *values);
    int (*add_or_ignore)(struct db_table *tb, const db_val_t *values);
    db_row_t *(*get)(struct db_table *tb, int id);
    int (*set)(struct db_table *tb, int id, const db_val_t *values);
    int (*set_col)(struct db_table *tb, int id, int col, db_val_t value);
    int (*set_by)(struct db_table *tb, int col, db_val_t key, const db_val_t *values);
    int (*update_row)(struct db_table *tb, const db_row_t *row);
    int (*del)(struct db_table *tb, int id);
    int (*del_by)(struct db_table *tb, int col, db_val_t value);
    db_row_t *(*find)(struct db_table *tb, int col, db_val_t value);
    int (*find_all)(struct db_table *tb, int col, db_val_t value, db_result_t *result);
    int (*all)(struct db_table *tb, db_result_t *result);
    int (*clear)(struct db_table *tb);
    int (*count)(struct db_table *tb);
    int (*count_by)(struct db_table *tb, int col, db_val_t value);
    int (*inc_refer)(struct db_table *tb, int id);
    int (*dec_refer)(struct db_table *tb, int id);
    int (*clr_refer)(struct db_table *tb, int id);
    int (*select)(struct db_table *tb, const char *where, int a1, int a2, int a3, db_result_t *result);
    int (*update)(struct db_table *tb, const char *set, const char *where);
    int (*delete_where)(struct db_table *tb, const char *where); // the slot "delete"
} db_table_t;

// Binds caller-owned `table` to table `table_name` of database `db_name` ("/var/mem.db"
// is a path; "auth", "default", "client" are names) with the given schema, creating the
// table when missing.  Non-zero means ready.  May be called again on the same handle.
int db_table_init(const char *db_name, db_table_t *table, const char *table_name, const db_col_t *cols,
                  int col_num);

#ifdef __cplusplus
}
#endif
