// Table "auth-white" (database "default"): hosts that pass the portal without
// authentication.
#pragma once

#include "platform/db.h"

enum {
    AUTH_WHITE_COL_ENABLED = 0, // "enabled": 1 active
    AUTH_WHITE_COL_TYPE = 1,    // "type": AUTH_WHITE_IP, AUTH_WHITE_MAC, AUTH_WHITE_HOSTNAME
    AUTH_WHITE_COL_ADDR = 2,    // "address": IP address, MAC address or host name
    AUTH_WHITE_COL_REMARK = 3,  // "remark"
    AUTH_WHITE_COL_NUM = 4,
};

enum {
    AUTH_WHITE_IP = 1,
    AUTH_WHITE_MAC = 2,
    AUTH_WHITE_HOSTNAME = 3,
};

// Binds the table (again) and returns its handle, or null when the store refuses.
db_table_t *get_auth_white_table(void);
