/*
 * Binds the e-mail verification table to a single static handle that callers share, or returns
 * null when db_table_init fails.
 */
#include "tables/email.h"

db_table_t *get_email_table(void)
{
    static db_table_t table;
    static const db_col_t cols[] = {
        {EMAIL_COL_ACCOUNT, "account", DB_COL_STR, 1, 64},
        {EMAIL_COL_CODE, "code", DB_COL_STR, 0, 6},
        {EMAIL_COL_SHARE_COUNT, "share-count", DB_COL_INT, 0, 0},
        {EMAIL_COL_DELETE_TIME, "delete-time", DB_COL_INT, 0, 0},
    };
    // Compares counts; two swapped columns would still compile.
    static_assert(sizeof(cols) / sizeof(cols[0]) == EMAIL_COL_NUM, "one entry per column");
    return db_table_init("/var/mem.db", &table, "auth-email", cols, EMAIL_COL_NUM) ? &table : nullptr;
}
