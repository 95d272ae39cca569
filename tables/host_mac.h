// Table "auth-host-mac" (database "/var/mem.db"): the known host name of each client MAC
// address.
#pragma once

#include "platform/db.h"

enum {
    HOST_MAC_COL_MAC = 0,  // "mac", unique
    HOST_MAC_COL_HOST = 1, // "host"
    HOST_MAC_COL_NUM = 2,
};

// Binds the table (again) and returns its handle, or null when the store refuses.
db_table_t *get_host_mac_table(void);
