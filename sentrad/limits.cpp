/*
 * Sends rate rules and connection limits to the netctrl modules as "~"-separated text, and takes
 * speed changes from the bus. Both handlers find accounts through the online table, write the new
 * speeds to the account table and then reload the account list, which logins read. That order
 * matters, as a reload before the write would bring back the old speeds.
 */
#include "sentrad/limits.h"

#include <stdio.h>
#include <stdlib.h>

#include "common/netctrl.h"
#include "platform/bus.h"
#include "platform/cfg.h"
#include "platform/db_owner.h"
#include "platform/util.h"
#include "sentrad/acct_list.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "tables/online.h"

void set_qos_by_mac(const char *mac, int up, int down)
{
    netctrl_requestf(NETCTRL_MODULE_TC, NETCTRL_MODULE_OP_ADD, ",string_info=%s~%d~%d", mac, up, down);
    // Read first, so that the settings are written and committed once and not at every login.
    if (prod_cfm_get_int_val("qos.mac") == 0) {
        prod_cfm_set_int_val("qos.en", 1);
        prod_cfm_set_int_val("qos.auto.en", 0);
        prod_cfm_set_int_val("qos.mac", 1);
        prod_cfm_commit();
    }
}

void add_conn_limit(const char *ip, int limit)
{
    netctrl_requestf(NETCTRL_MODULE_CONNECT_LIMIT, NETCTRL_MODULE_CONN_LIMIT_OP_ADD_IP, ",string_info=%s~%d", ip,
                     limit);
}

void del_conn_limit(const char *ip)
{
    netctrl_requestf(NETCTRL_MODULE_CONNECT_LIMIT, NETCTRL_MODULE_CONN_LIMIT_OP_DEL_IP, ",string_info=%s", ip);
}

void upd_speed(const char *type, void *data, unsigned int len)
{
    mesh_sync_msg(type, data, len);

    char mac[18] = {0};
    int up = 0, down = 0;
    if (!data || sscanf(static_cast<const char *>(data), "%17[^~]~%d~%d", mac, &up, &down) != 3)
        return;
    // The online table holds MAC addresses in upper case, so the search below needs the same form.
    str_to_upper(mac);

    row_ptr online(g_online_tb->find(g_online_tb, AUTH_OL_COL_MAC, db_str(mac)));
    if (!online)
        return;
    // Copied out because the reset on the next line frees the row.
    int acct_id = online->values[AUTH_OL_COL_USER_ID].i;
    online.reset();

    row_ptr acct(g_acct_tb->get(g_acct_tb, acct_id));
    if (!acct)
        return;
    // A negative number keeps the present speed: with -1~2048 only the down speed changes.
    if (up >= 0)
        acct->values[AUTH_ACCT_COL_UP_SPEED].i = up;
    if (down >= 0)
        acct->values[AUTH_ACCT_COL_DOWN_SPEED].i = down;
    g_acct_tb->set(g_acct_tb, acct->id, acct->values);
    reload_account(nullptr, nullptr, 0); // the next login of the account brings the new speeds

    result_ptr users;
    if (!g_online_tb->find_all(g_online_tb, AUTH_OL_COL_USER_ID, db_int(acct->id), users.get()))
        return;
    // The speeds belong to the account, so all its users on line get a new rule, not just the MAC
    // address in the message.
    for_each_row(users.get(), [&](db_row_t *row) {
        set_qos_by_mac(row->values[AUTH_OL_COL_MAC].s, acct->values[AUTH_ACCT_COL_UP_SPEED].i,
                       acct->values[AUTH_ACCT_COL_DOWN_SPEED].i);
    });
}

void upd_all_speed(const char *type, void *data, unsigned int len)
{
    int up = 0, down = 0;
    if (!data || sscanf(static_cast<const char *>(data), "%d~%d", &up, &down) != 2)
        return;

    result_ptr users;
    if (!g_online_tb->all(g_online_tb, users.get()) || users->row_num == 0)
        return;
    g_acct_tb->lock(g_acct_tb);
    // An account with three users on line is written three times with the same values, which
    // changes nothing.
    for_each_row(users.get(), [&](db_row_t *row) {
        int acct_id = row->values[AUTH_OL_COL_USER_ID].i;
        g_acct_tb->set_col(g_acct_tb, acct_id, AUTH_ACCT_COL_UP_SPEED, db_int(up));
        g_acct_tb->set_col(g_acct_tb, acct_id, AUTH_ACCT_COL_DOWN_SPEED, db_int(down));
    });
    g_acct_tb->unlock(g_acct_tb);
    users.reset();
    reload_account(nullptr, nullptr, 0);
    // Reached only when the message was readable and somebody is on line; otherwise the mesh does
    // not get it.
    mesh_sync_msg(type, data, len);
}
