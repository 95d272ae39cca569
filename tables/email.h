// Table "auth-email" (database "/var/mem.db"): e-mail verification state.
#pragma once

#include "platform/db.h"

enum {
    EMAIL_COL_ACCOUNT = 0,     // "account", unique
    EMAIL_COL_CODE = 1,        // "code"
    EMAIL_COL_SHARE_COUNT = 2, // "share-count"
    EMAIL_COL_DELETE_TIME = 3, // "delete-time"
    EMAIL_COL_NUM = 4,
};

// Binds the table (again) and returns its handle, or null when the store refuses.
db_table_t *get_email_table(void);
