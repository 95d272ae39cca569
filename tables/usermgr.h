// Table "client" (database "client"): the device's list of known clients, kept by the
// client manager.  sentrad only reads it.
#pragma once

#include "platform/db.h"

enum {
    USERMGR_COL_MAC = 0,       // "MAC", unique
    USERMGR_COL_IP = 1,        // "IP"
    USERMGR_COL_HOSTNAME = 2,  // "hostname"
    USERMGR_COL_REMARK = 3,    // "remark"
    USERMGR_COL_BLACK = 4,     // "black": non-zero when black-listed
    USERMGR_COL_CONN_TYPE = 5, // "conn type"
    USERMGR_COL_ONLINE = 6,    // "online"
    USERMGR_COL_DOWN_LMT = 7,  // "down"
    USERMGR_COL_UP_LMT = 8,    // "up"
    USERMGR_COL_DOWN_BYTES = 9, // "down bytes"
    USERMGR_COL_ON_TIME = 10,  // "on-time"
    USERMGR_COL_OFF_TIME = 11, // "offline time"
    USERMGR_COL_NODE = 12,     // "node"
    USERMGR_COL_NUM = 13,
};

// Binds the table (again) and returns its handle, or null when the store refuses.
db_table_t *get_usermgr_table(void);
