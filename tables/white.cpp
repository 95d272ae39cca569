/*
 * Supplies the handle of the portal's pass list, kept in database "default" instead of
 * "/var/mem.db".
 */
#include "tables/white.h"

db_table_t *get_auth_white_table(void)
{
    static db_table_t table;
    // No column is marked unique, so the same address may appear in several rows.
    static const db_col_t cols[] = {
        {AUTH_WHITE_COL_ENABLED, "enabled", DB_COL_INT, 0, 0},
        {AUTH_WHITE_COL_TYPE, "type", DB_COL_INT, 0, 0},
        {AUTH_WHITE_COL_ADDR, "address", DB_COL_STR, 0, 64},
        {AUTH_WHITE_COL_REMARK, "remark", DB_COL_STR, 0, 100},
    };
    static_assert(sizeof(cols) / sizeof(cols[0]) == AUTH_WHITE_COL_NUM, "one entry per column");
    return db_table_init("default", &table, "auth-white", cols, AUTH_WHITE_COL_NUM) ? &table : nullptr;
}
