// Table "auth-account" (database "auth"): one row per portal account.  Accounts are
// created, edited and deleted by the web configuration server; sentrad itself rewrites
// only "used time", "up" and "down".
#pragma once

#include "platform/db.h"

enum {
    AUTH_ACCT_COL_ENABLED = 0,       // "on": 1 enabled, 0 disabled
    AUTH_ACCT_COL_USERNAME = 1,      // "name", unique
    AUTH_ACCT_COL_PASSWORD = 2,      // "password", compared as stored
    AUTH_ACCT_COL_REMARK = 3,        // "remark"
    AUTH_ACCT_COL_PERIOD_TYPE = 4,   // "period type", AUTH_ACCT_PERIOD_TYPE_*
    AUTH_ACCT_COL_PERIOD = 5,        // "period": hours (PERIOD) or a year-month-day date (EXPIRY)
    AUTH_ACCT_COL_ONLINE_LIMIT = 6,  // "online limit": most simultaneous users, 0 no limit
    AUTH_ACCT_COL_CONNECT_LIMIT = 7, // "conn limit": connections per user
    AUTH_ACCT_COL_UP_SPEED = 8,      // "up": upload rate limit
    AUTH_ACCT_COL_DOWN_SPEED = 9,    // "down": download rate limit
    AUTH_ACCT_COL_USED_TIME = 10,    // "used time": seconds of on-line time charged so far
    AUTH_ACCT_COL_NUM = 11,
};

enum {
    AUTH_ACCT_PERIOD_TYPE_FOREVER = 1, // never expires
    AUTH_ACCT_PERIOD_TYPE_PERIOD = 2,  // "period" hours of on-line time
    AUTH_ACCT_PERIOD_TYPE_EXPIRY = 3,  // valid up to and including the date in "period"
};

// Binds the table (again) and returns its handle, or null when the store refuses.
db_table_t *get_auth_acct_table(void);
