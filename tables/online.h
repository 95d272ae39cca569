// Table "auth-online" (database "/var/mem.db"): one row per authenticated user on line.
#pragma once

#include "platform/db.h"

enum {
    AUTH_OL_COL_TYPE = 0,       // "type": login type; "PPPoE" marks a user of the PPPoE server
    AUTH_OL_COL_USER_ID = 1,    // "user id": row id of the account, 0 when none
    AUTH_OL_COL_USERNAME = 2,   // "username": account, phone number, or empty
    AUTH_OL_COL_MAC = 3,        // "mac": upper case
    AUTH_OL_COL_IP = 4,         // "ip": dotted IPv4, unique
    AUTH_OL_COL_INTF = 5,       // "interface": "br0" for portal logins, else empty
    AUTH_OL_COL_START_TIME = 6, // "start time": wall-clock date and time of the login
    AUTH_OL_COL_LAST_CHECK = 7, // "last check": uptime when on-line time was last charged
    AUTH_OL_COL_PPP_NOTIFY = 8, // "ppp notify": always 0
    OL_COL_NUM = 9,
};

// The type text of users of the device's PPPoE server.
#define AUTH_OL_TYPE_PPPOE "PPPoE"

// Binds the table (again) and returns its handle, or null when the store refuses.
db_table_t *get_auth_ol_table(void);
