/*
 * Sets up the handle for the table of users on line; a caller gets the address of the same static
 * object on each call, or null on failure.
 */
#include "tables/online.h"

db_table_t *get_auth_ol_table(void)
{
    static db_table_t table;
    // "ip" carries the unique flag, so one address holds at most one row.
    static const db_col_t cols[] = {
        {AUTH_OL_COL_TYPE, "type", DB_COL_STR, 0, 15},
        {AUTH_OL_COL_USER_ID, "user id", DB_COL_INT, 0, 0},
        {AUTH_OL_COL_USERNAME, "username", DB_COL_STR, 0, 32},
        {AUTH_OL_COL_MAC, "mac", DB_COL_STR, 0, 18},
        {AUTH_OL_COL_IP, "ip", DB_COL_STR, 1, 16},
        {AUTH_OL_COL_INTF, "interface", DB_COL_STR, 0, 15},
        {AUTH_OL_COL_START_TIME, "start time", DB_COL_STR, 0, 20},
        {AUTH_OL_COL_LAST_CHECK, "last check", DB_COL_INT, 0, 0},
        {AUTH_OL_COL_PPP_NOTIFY, "ppp notify", DB_COL_INT, 0, 0},
    };
    static_assert(sizeof(cols) / sizeof(cols[0]) == OL_COL_NUM, "one entry per column");
    return db_table_init("/var/mem.db", &table, "auth-online", cols, OL_COL_NUM) ? &table : nullptr;
}
