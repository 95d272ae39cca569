/*
 * Binds the table of pending SMS codes in "/var/mem.db" to one static handle, so whichever thread
 * asks receives the same db_table_t.
 */
#include "tables/smsuser.h"

db_table_t *get_smsuser_table(void)
{
    static db_table_t table;
    static const db_col_t cols[] = {
        {SMSUSER_COL_PHONE, "phone", DB_COL_STR, 1, 16},
        {SMSUSER_COL_CODE, "code", DB_COL_STR, 0, 4},
        {SMSUSER_COL_START_TIME, "start-time", DB_COL_INT, 0, 0},
    };
    static_assert(sizeof(cols) / sizeof(cols[0]) == SMSUSER_COL_NUM, "one entry per column");
    return db_table_init("/var/mem.db", &table, "auth-smsuser", cols, SMSUSER_COL_NUM) ? &table : nullptr;
}
