/*
 * Sets up the store's handle for client host names, with "mac" as the unique column.
 */
#include "tables/host_mac.h"

db_table_t *get_host_mac_table(void)
{
    // Static, because start-up keeps the returned pointer.
    static db_table_t table;
    static const db_col_t cols[] = {
        {HOST_MAC_COL_MAC, "mac", DB_COL_STR, 1, 18},
        {HOST_MAC_COL_HOST, "host", DB_COL_STR, 0, 64},
    };
    static_assert(sizeof(cols) / sizeof(cols[0]) == HOST_MAC_COL_NUM, "one entry per column");
    return db_table_init("/var/mem.db", &table, "auth-host-mac", cols, HOST_MAC_COL_NUM) ? &table : nullptr;
}
