/*
 * Rebuilds the in-memory list of enabled accounts from the account table and then passes the
 * triggering message on to the mesh.
 */
#include "sentrad/acct_list.h"

#include "platform/bus.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"

std::vector<row_ptr> acct_list;

void reload_account(const char *type, void *data, unsigned int len)
{
    // Cleared before the lookup, so a failed query also leaves the list empty.
    acct_list.clear();

    result_ptr result;
    // No enabled account: the list stays empty and the message is not forwarded.
    if (!g_acct_tb->find_all(g_acct_tb, AUTH_ACCT_COL_ENABLED, db_int(1), result.get()) ||
        db_result_empty(result.get()))
        return;
    for_each_row(result.get(), [&](db_row_t *row) { acct_list.push_back(db_take_row(result.get(), row)); });
    result.reset();

    mesh_sync_msg(type, data, len);
}

int acct_is_enabled(const db_row_t *row)
{
    return row->values[AUTH_ACCT_COL_ENABLED].i;
}
