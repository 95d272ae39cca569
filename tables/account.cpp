/*
 * Describes the "auth-account" table to the store and hands out its handle. The handle is static,
 * so the pointer stays valid after the call, and a repeated call runs db_table_init on the same
 * object.
 */
#include "tables/account.h"

db_table_t *get_auth_acct_table(void)
{
    static db_table_t table;
    static const db_col_t cols[] = {
        {AUTH_ACCT_COL_ENABLED, "on", DB_COL_INT, 0, 0},
        {AUTH_ACCT_COL_USERNAME, "name", DB_COL_STR, 1, 32},
        {AUTH_ACCT_COL_PASSWORD, "password", DB_COL_STR, 0, 32},
        {AUTH_ACCT_COL_REMARK, "remark", DB_COL_STR, 0, 48},
        {AUTH_ACCT_COL_PERIOD_TYPE, "period type", DB_COL_INT, 0, 0},
        {AUTH_ACCT_COL_PERIOD, "period", DB_COL_STR, 0, 20},
        {AUTH_ACCT_COL_ONLINE_LIMIT, "online limit", DB_COL_INT, 0, 0},
        {AUTH_ACCT_COL_CONNECT_LIMIT, "conn limit", DB_COL_INT, 0, 0},
        {AUTH_ACCT_COL_UP_SPEED, "up", DB_COL_INT, 0, 0},
        {AUTH_ACCT_COL_DOWN_SPEED, "down", DB_COL_INT, 0, 0},
        {AUTH_ACCT_COL_USED_TIME, "used time", DB_COL_INT, 0, 0},
    };
    // Checks the number of entries, not their order or sizes.
    static_assert(sizeof(cols) / sizeof(cols[0]) == AUTH_ACCT_COL_NUM, "one entry per column");
    return db_table_init("auth", &table, "auth-account", cols, AUTH_ACCT_COL_NUM) ? &table : nullptr;
}
