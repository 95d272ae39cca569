// Table "auth-smsuser" (database "/var/mem.db"): pending SMS verification codes.  Used by
// the bus thread and the SMS sender threads.
#pragma once

#include "platform/db.h"

enum {
    SMSUSER_COL_PHONE = 0,      // "phone", unique
    SMSUSER_COL_CODE = 1,       // "code": four digits
    SMSUSER_COL_START_TIME = 2, // "start-time": uptime when the code was sent
    SMSUSER_COL_NUM = 3,
};

// Binds the table (again) and returns its handle, or null when the store refuses.
db_table_t *get_smsuser_table(void);
