#include "tables/usermgr.h"

db_table_t *get_usermgr_table(void)
{
    static db_table_t table;
    static const db_col_t cols[] = {
        {USERMGR_COL_MAC, "MAC", DB_COL_STR, 1, 18},
        {USERMGR_COL_IP, "IP", DB_COL_STR, 0, 16},
        {USERMGR_COL_HOSTNAME, "hostname", DB_COL_STR, 0, 64},
        {USERMGR_COL_REMARK, "remark", DB_COL_STR, 0, 64},
        {USERMGR_COL_BLACK, "black", DB_COL_INT, 0, 0},
        {USERMGR_COL_CONN_TYPE, "conn type", DB_COL_INT, 0, 0},
        {USERMGR_COL_ONLINE, "online", DB_COL_INT, 0, 0},
        {USERMGR_COL_DOWN_LMT, "down", DB_COL_INT, 0, 0},
        {USERMGR_COL_UP_LMT, "up", DB_COL_INT, 0, 0},
        {USERMGR_COL_DOWN_BYTES, "down bytes", DB_COL_INT, 0, 0},
        {USERMGR_COL_ON_TIME, "on-time", DB_COL_INT, 0, 0},
        {USERMGR_COL_OFF_TIME, "offline time", DB_COL_STR, 0, 32},
        {USERMGR_COL_NODE, "node", DB_COL_STR, 0, 50},
    };
    static_assert(sizeof(cols) / sizeof(cols[0]) == USERMGR_COL_NUM, "one entry per column");
    return db_table_init("client", &table, "client", cols, USERMGR_COL_NUM) ? &table : nullptr;
}
