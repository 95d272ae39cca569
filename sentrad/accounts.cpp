#include "sentrad/accounts.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>

#include "common/netctrl.h"
#include "platform/bus.h"
#include "platform/db_owner.h"
#include "platform/log.h"
#include "platform/util.h"
#include "sentrad/acct_list.h"
#include "sentrad/adapter.h"
#include "sentrad/limits.h"
#include "sentrad/online.h"
#include "sentrad/payload_text.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "tables/host_mac.h"
#include "tables/online.h"
#include "tables/readers.h"
#include "tables/usermgr.h"
#include "tables/white.h"

namespace {

// Host records kept: the most recently reported clients.  Every report re-reads the whole
// table (the white lists are rebuilt from it), so the bound keeps a report's cost flat
// however many addresses senders make up.
constexpr int HOST_MAC_MAX = 512;

bool is_pppoe_user(const db_row_t *row)
{
    return strcmp(row->values[AUTH_OL_COL_TYPE].s, "PPPoE") == 0;
}

void kick_account(int id)
{
    kick_by_acct_id(nullptr, &id, sizeof(id));
}

// An account id of a deletion notice, read as atoi reads it (no digits give 0), but a
// number outside the range of int is held at its end instead of wrapping round onto
// another account's id.
int parse_acct_id(const std::string &piece)
{
    long long id = strtoll(piece.c_str(), nullptr, 10);
    return id > INT_MAX ? INT_MAX : id < INT_MIN ? INT_MIN : (int)id;
}

// True when the text at `end` closes a field read with "%[^\r\n]": what a width cut off
// would be left there.
bool line_ends(const char *end)
{
    return *end == '\0' || *end == '\r' || *end == '\n';
}

// Re-applies an account's limits to its users on line, or drops them all when the
// account now allows fewer users than are on line.
void apply_account_to_users(const db_row_t *acct)
{
    const db_val_t *v = acct->values;
    int users = g_online_tb->count_by(g_online_tb, AUTH_OL_COL_USER_ID, db_int(acct->id));
    int limit = v[AUTH_ACCT_COL_ONLINE_LIMIT].i;
    if (limit != 0 && users > limit) {
        PROD_DBG("sentrad", "Kick `%s` for online limit changed", v[AUTH_ACCT_COL_USERNAME].s);
        kick_account(acct->id);
        return;
    }
    if (pppoes_is_enabled())
        netctrl_requestf(NETCTRL_MODULE_PPPOE_SERVER, NETCTRL_MODULE_PPPOES_OP_USER_ADD, ",order=%d", acct->id);

    result_ptr rows;
    if (!g_online_tb->find_all(g_online_tb, AUTH_OL_COL_USER_ID, db_int(acct->id), rows.get()))
        return;
    for_each_row(rows.get(), [&](db_row_t *row) {
        set_qos_by_mac(row->values[AUTH_OL_COL_MAC].s, v[AUTH_ACCT_COL_UP_SPEED].i, v[AUTH_ACCT_COL_DOWN_SPEED].i);
        add_conn_limit(row->values[AUTH_OL_COL_IP].s, v[AUTH_ACCT_COL_CONNECT_LIMIT].i);
    });
}

} // namespace

void upd_account(const char *type, void *data, unsigned int len)
{
    mesh_sync_msg(type, data, len);
    int32_t id;
    if (!payload_acct_id(data, len, &id))
        return;

    g_acct_tb->lock(g_acct_tb);
    row_ptr acct(g_acct_tb->get(g_acct_tb, id));
    if (acct) {
        acct->values[AUTH_ACCT_COL_USED_TIME].i = 0;
        g_acct_tb->set(g_acct_tb, acct->id, acct->values);
        // The new budget counts from now: the time its users were on line before the
        // change (under a budget or none) is not charged to it.
        restart_charging(acct->id);
        if (!acct_is_enabled(acct.get()) || auth_acct_is_expired(acct->values))
            kick_account(acct->id);
        else
            apply_account_to_users(acct.get());
    }
    g_acct_tb->unlock(g_acct_tb);
}

void del_account(const char *type, void *data, unsigned int len)
{
    if (data) {
        std::string ids(static_cast<const char *>(data), strnlen(static_cast<const char *>(data), len));
        size_t start = 0;
        while (start <= ids.size()) {
            size_t end = ids.find('~', start);
            if (end == std::string::npos)
                end = ids.size();
            if (end > start)
                kick_account(parse_acct_id(ids.substr(start, end - start)));
            start = end + 1;
        }
    }
    mesh_sync_msg(type, data, len);
}

void auth_reset_accounts(const char *type, void *data, unsigned int len)
{
    PROD_DBG("sentrad", "Kick all users");
    kernel_clr_portal_users();
    g_online_tb->clear(g_online_tb);
    g_smsuser_tb->clear(g_smsuser_tb);
    if (pppoes_is_enabled())
        netctrl_request(NETCTRL_MODULE_PPPOE_SERVER, NETCTRL_MODULE_OP_RESTART, "");
    netctrl_request(NETCTRL_MODULE_CONNECT_LIMIT, NETCTRL_MODULE_CONN_LIMIT_OP_CLR_IP, "");
    mesh_sync_msg(type, data, len);
}

// A host record carries the client's host name, or its remark when it has no host name,
// so that every record made here names the client and can match a host-name white-list
// entry.
void reset_hostmacs(void)
{
    db_table_t *clients = get_usermgr_table();
    if (!clients)
        return;
    result_ptr rows;
    if (!clients->find_all(clients, USERMGR_COL_BLACK, db_int(0), rows.get()) || db_result_empty(rows.get()))
        return;

    g_hostmac_tb->lock(g_hostmac_tb);
    g_hostmac_tb->clear(g_hostmac_tb);
    for_each_row(rows.get(), [&](db_row_t *row) {
        const char *hostname = row->values[USERMGR_COL_HOSTNAME].s;
        const char *remark = row->values[USERMGR_COL_REMARK].s;
        const char *name = hostname[0] ? hostname : remark;
        if (!name[0])
            return;
        db_val_t values[HOST_MAC_COL_NUM];
        values[HOST_MAC_COL_MAC] = db_str(row->values[USERMGR_COL_MAC].s);
        values[HOST_MAC_COL_HOST] = db_str(name);
        g_hostmac_tb->add(g_hostmac_tb, values);
    });
    g_hostmac_tb->unlock(g_hostmac_tb);
}

void upd_hostname(const char *type, void *data, unsigned int len)
{
    char mac[18] = {0};
    char host[64] = {0};
    int mac_end = 0;
    const char *text = static_cast<const char *>(data);
    if (!text || sscanf(text, "%17[^~]%n", mac, &mac_end) < 1)
        return;
    // A MAC address over its width would be cut into another client's address.
    if (text[mac_end] == '~')
        sscanf(text + mac_end + 1, "%63[^\r\n]", host);
    else if (text[mac_end] != '\0')
        return;
    if (!mac_text_valid(mac))
        return;
    db_val_t values[HOST_MAC_COL_NUM];
    values[HOST_MAC_COL_MAC] = db_str(mac);
    values[HOST_MAC_COL_HOST] = db_str(host);
    // A replaced record gets a new id, the next after the highest, so ids order the
    // records by their last report; beyond the HOST_MAC_MAX newest, the rest go.  Ids
    // leave gaps (one client reporting again and again), so the bound counts records.
    int id = g_hostmac_tb->add_or_replace(g_hostmac_tb, values);
    if (id > HOST_MAC_MAX) {
        char where[160];
        snprintf(where, sizeof(where), "`id` <= (SELECT `id` FROM `%s` ORDER BY `id` DESC LIMIT 1 OFFSET %d)",
                 g_hostmac_tb->name, HOST_MAC_MAX);
        g_hostmac_tb->delete_where(g_hostmac_tb, where);
    }
    auth_upd_white(nullptr, nullptr, 0);
    mesh_sync_msg(type, data, len);
}

void upd_userip(const char *type, void *data, unsigned int len)
{
    char mac[18] = {0};
    char ip[16] = {0};
    int ip_end = 0;
    const char *text = static_cast<const char *>(data);
    // An address over its width would be cut into another address.
    if (!text || sscanf(text, "%17[^~]~%15[^\r\n]%n", mac, ip, &ip_end) != 2 || !line_ends(text + ip_end) ||
        !mac_text_valid(mac) || !ip_text_valid(ip))
        return;
    str_to_upper(mac);

    row_ptr user(g_online_tb->find(g_online_tb, AUTH_OL_COL_MAC, db_str(mac)));
    // The authorisation and the limit move only with the row: an address another user
    // holds is refused.  The old address is withdrawn, so whoever gets it next must log in;
    // the address the user has already is left as it is (a withdrawal would cut its open
    // connections).
    if (user && !is_pppoe_user(user.get()) && strcmp(user->values[AUTH_OL_COL_IP].s, ip) != 0 &&
        g_online_tb->set_col(g_online_tb, user->id, AUTH_OL_COL_IP, db_str(ip))) {
        const char *old_ip = user->values[AUTH_OL_COL_IP].s;
        kernel_del_portal_user(old_ip);
        kernel_add_portal_user(ip);
        row_ptr acct(g_acct_tb->get(g_acct_tb, user->values[AUTH_OL_COL_USER_ID].i));
        if (acct) {
            del_conn_limit(old_ip);
            add_conn_limit(ip, acct->values[AUTH_ACCT_COL_CONNECT_LIMIT].i);
        }
    }
    mesh_sync_msg(type, data, len);
}

// Replaces both white lists of the kernel portal with what the tables hold now: the
// enabled IP and MAC entries, and the MAC of every host record whose host name is an
// enabled host-name entry.  Empty lists are pushed too, so a disabled or deleted entry
// stops passing.
void auth_upd_white(const char *type, void *data, unsigned int len)
{
    mesh_sync_msg(type, data, len);

    result_ptr white;
    result_ptr hosts;
    bool have_white = g_white_tb->find_all(g_white_tb, AUTH_WHITE_COL_ENABLED, db_int(1), white.get());
    bool have_hosts = g_hostmac_tb->all(g_hostmac_tb, hosts.get());
    if (!have_white || !have_hosts)
        return; // the store did not answer: leave the kernel's lists as they are

    // One array: as many IP slots as white-list rows, then as many MAC slots as white-list
    // rows and host records together.
    size_t ip_slots = (size_t)white->row_num;
    size_t mac_slots = (size_t)white->row_num + (size_t)hosts->row_num;
    std::unique_ptr<const char *[], decltype(&free)> slots(
        static_cast<const char **>(calloc(ip_slots + mac_slots + 1, sizeof(const char *))), &free);
    if (!slots)
        return;
    const char **ips = slots.get();
    const char **macs = slots.get() + ip_slots;
    int ip_num = 0, mac_num = 0;
    std::set<std::string> white_hosts;

    for_each_row(white.get(), [&](db_row_t *row) {
        switch (row->values[AUTH_WHITE_COL_TYPE].i) {
        case AUTH_WHITE_IP:
            ips[ip_num++] = row->values[AUTH_WHITE_COL_ADDR].s;
            break;
        case AUTH_WHITE_MAC:
            macs[mac_num++] = row->values[AUTH_WHITE_COL_ADDR].s;
            break;
        case AUTH_WHITE_HOSTNAME:
            white_hosts.insert(row->values[AUTH_WHITE_COL_ADDR].s);
            break;
        default:
            break;
        }
    });
    for_each_row(hosts.get(), [&](db_row_t *row) {
        const char *host = row->values[HOST_MAC_COL_HOST].s;
        if (host[0] && white_hosts.count(host))
            macs[mac_num++] = row->values[HOST_MAC_COL_MAC].s;
    });

    kernel_upd_white_ip(ips, ip_num);
    kernel_upd_white_mac(macs, mac_num);
}
