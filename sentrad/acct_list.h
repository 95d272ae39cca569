// The in-memory list of enabled accounts that password checks walk.
//
// Used only on the bus thread, without a lock.  The list owns its rows; a pointer into it
// (auth_info_t.acct) stays valid until the next reload, which only happens after the
// current handler has returned.
#pragma once

#include <vector>

#include "platform/db_owner.h"

extern std::vector<row_ptr> acct_list;

// Bus handler (second handler of "portal.restart", "auth.update.account",
// "auth.delete.account", "auth.reset.account.all"); also called with a null topic.
void reload_account(const char *type, void *data, unsigned int len);

int acct_is_enabled(const db_row_t *row);
