#include "sentrad/online.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/netctrl.h"
#include "platform/bus.h"
#include "platform/db_owner.h"
#include "platform/log.h"
#include "platform/util.h"
#include "sentrad/acct_list.h"
#include "sentrad/adapter.h"
#include "sentrad/limits.h"
#include "sentrad/payload_text.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "tables/online.h"
#include "tables/readers.h"

namespace {

int64_t last_expiry_scan; // uptime of the last expiry scan

bool is_pppoe(const char *type)
{
    return strcasecmp(type, "PPPoE") == 0;
}

// Kicks every row of `result`; replicates when there was one.
void kick_rows(db_result_t *result)
{
    if (db_result_empty(result))
        return;
    for_each_row(result, [](db_row_t *row) { kick_online_user(row); });
    replicate_online_table();
}

// True when a report's last field, read with "%N[^~]" and followed by "%n" at `end`,
// was read whole: a width cut it off when something other than "~" follows.
bool last_field_whole(const char *end)
{
    return *end == '\0' || *end == '~';
}

void kick_by_column(int col, const char *value)
{
    result_ptr rows;
    if (g_online_tb->find_all(g_online_tb, col, db_str(value), rows.get()))
        kick_rows(rows.get());
}

} // namespace

int payload_acct_id(const void *data, unsigned int len, int32_t *id)
{
    if (!data || len < sizeof(*id))
        return 0;
    memcpy(id, data, sizeof(*id)); // the device's byte order, as the sender wrote it
    return 1;
}

void replicate_online_table(void)
{
    static const char request[] = "/var/mem.db~auth-online";
    verezar_publish("mesh.sync.table", request, sizeof(request));
    mesh_sync_msg("auth.update.online.users", nullptr, 0);
}

namespace {

// Takes back what a user's address was given: its connection limit and, but for PPPoE
// users, its kernel entry.
void withdraw_address(const db_row_t *row)
{
    const char *ip = row->values[AUTH_OL_COL_IP].s;
    del_conn_limit(ip);
    if (!is_pppoe(row->values[AUTH_OL_COL_TYPE].s))
        kernel_del_portal_user(ip);
}

} // namespace

void kick_online_user(const db_row_t *row)
{
    withdraw_address(row);
    g_online_tb->del(g_online_tb, row->id);
}

void kick_by_intf(const char *type, void *data, unsigned int len)
{
    if (!data)
        return;
    PROD_DBG("sentrad", "Kick users on `%s`", static_cast<const char *>(data));
    kick_by_column(AUTH_OL_COL_INTF, static_cast<const char *>(data));
}

void kick_by_type(const char *type, void *data, unsigned int len)
{
    if (!data)
        return;
    PROD_DBG("sentrad", "Kick users by type `%s`", static_cast<const char *>(data));
    kick_by_column(AUTH_OL_COL_TYPE, static_cast<const char *>(data));
}

void kick_by_acct_id(const char *type, void *data, unsigned int len)
{
    int32_t id;
    if (!payload_acct_id(data, len, &id))
        return;
    PROD_DBG("sentrad", "Kick users whose ACCT-ID = %d", (int)id);
    if (pppoes_is_enabled())
        netctrl_requestf(NETCTRL_MODULE_PPPOE_SERVER, NETCTRL_MODULE_PPPOES_OP_USER_DEL, ",order=%d", (int)id);

    result_ptr rows;
    if (g_online_tb->find_all(g_online_tb, AUTH_OL_COL_USER_ID, db_int(id), rows.get()))
        kick_rows(rows.get());
}

void kick_by_username(const char *name)
{
    result_ptr rows;
    if (!g_online_tb->find_all(g_online_tb, AUTH_OL_COL_USERNAME, db_str(name), rows.get()))
        return;
    for_each_row(rows.get(), [](db_row_t *row) { kernel_del_portal_user(row->values[AUTH_OL_COL_IP].s); });
    g_online_tb->del_by(g_online_tb, AUTH_OL_COL_USERNAME, db_str(name));
}

int read_online_report(const char *text, online_report_t *report)
{
    memset(report, 0, sizeof(*report));
    int end = 0;
    int n = sscanf(text, "%15[^~]~%32[^~]~%15[^~]~%17[^~]%n", report->type, report->username, report->ip,
                   report->mac, &end);
    // A MAC address over its width would be cut into another client's address.
    if (n == 4 && !last_field_whole(text + end))
        n = 3;
    // Both addresses go to the table, the kernel and the module requests.
    report->usable = n == 4 && ip_text_valid(report->ip) && mac_text_valid(report->mac);
    return n;
}

bool read_offline_report(const char *text, online_report_t *report)
{
    memset(report, 0, sizeof(*report));
    int end = 0;
    // An IP address over its width would be cut into another user's address.  The address
    // goes into the PPPoE server's request: a dotted address only.  (The MAC address is
    // the placeholder "XXX" in the portal's reports and is not used.)
    return sscanf(text, "%15[^~]~%31[^~]~%17[^~]~%15[^~]%n", report->type, report->username, report->mac,
                  report->ip, &end) == 4 &&
           last_field_whole(text + end) && ip_text_valid(report->ip);
}

void user_online(const char *type, void *data, unsigned int len)
{
    mesh_sync_msg(type, data, len);
    if (!data)
        return;
    const char *text = static_cast<const char *>(data);

    online_report_t report;
    int n = read_online_report(text, &report);
    if (!report.usable) {
        char shown[1024];
        PROD_ERR("sentrad", "Invalid(%d) info: %s", n, log_text(text, shown, sizeof(shown)));
        return;
    }
    const char *utype = report.type, *username = report.username, *ip = report.ip;
    char *mac = report.mac;
    str_to_upper(mac);
    PROD_DBG("sentrad", "User `%s` %s/%s from %s is online.", username, ip, mac, utype);

    row_ptr acct(g_acct_tb->find(g_acct_tb, AUTH_ACCT_COL_USERNAME, db_str(username)));
    if (!acct) {
        PROD_ERR("sentrad", "Invalid username %s from %s", username, utype);
        return;
    }
    const db_val_t *a = acct->values;

    db_val_t values[OL_COL_NUM];
    values[AUTH_OL_COL_TYPE] = db_str(utype);
    values[AUTH_OL_COL_USER_ID] = db_int(acct->id);
    values[AUTH_OL_COL_USERNAME] = db_str(a[AUTH_ACCT_COL_USERNAME].s);
    values[AUTH_OL_COL_MAC] = db_str(mac);
    values[AUTH_OL_COL_IP] = db_str(ip);
    values[AUTH_OL_COL_INTF] = db_str("");
    values[AUTH_OL_COL_START_TIME] = db_str(get_datetime_str());
    values[AUTH_OL_COL_LAST_CHECK] = db_int((int)get_sys_uptime());
    values[AUTH_OL_COL_PPP_NOTIFY] = db_int(0);

    row_ptr existing(g_online_tb->find(g_online_tb, AUTH_OL_COL_MAC, db_str(mac)));
    if (existing) {
        // A client that moved to another address leaves nothing behind at the old one,
        // where the next holder would otherwise pass without logging in.  A rewrite the
        // store refuses (another row holds the address) leaves the client where it is.
        if (g_online_tb->set(g_online_tb, existing->id, values) &&
            strcmp(existing->values[AUTH_OL_COL_IP].s, ip) != 0)
            withdraw_address(existing.get());
    } else
        g_online_tb->add(g_online_tb, values);

    if (!is_pppoe(utype))
        kernel_add_portal_user(ip);
    set_qos_by_mac(mac, a[AUTH_ACCT_COL_UP_SPEED].i, a[AUTH_ACCT_COL_DOWN_SPEED].i);
    add_conn_limit(ip, a[AUTH_ACCT_COL_CONNECT_LIMIT].i);
    replicate_online_table();
}

void user_offline(const char *type, void *data, unsigned int len)
{
    mesh_sync_msg(type, data, len);
    if (!data)
        return;

    online_report_t report;
    if (!read_offline_report(static_cast<const char *>(data), &report))
        return;
    const char *utype = report.type, *username = report.username, *mac = report.mac, *ip = report.ip;
    PROD_DBG("sentrad", "User `%s` %s/%s from %s is offline.", username, ip, mac, utype);

    if (strcmp(utype, "PPPoE") == 0 && pppoes_is_enabled())
        netctrl_requestf(NETCTRL_MODULE_PPPOE_SERVER, NETCTRL_MODULE_PPPOES_OP_STOP_NOTIFY, ",string_info=%s", ip);

    row_ptr row(g_online_tb->find(g_online_tb, AUTH_OL_COL_IP, db_str(ip)));
    if (!row)
        return;
    kick_online_user(row.get());
    replicate_online_table();
}

// The kernel portal is rebuilt from the replicated table, also when that table is now
// empty: a user who went off line on another node must not keep passing here.
void upd_online_users(const char *type, void *data, unsigned int len)
{
    result_ptr rows;
    if (!g_online_tb->all(g_online_tb, rows.get()))
        return; // the store did not answer: leave the kernel as it is
    kernel_clr_portal_users();
    const char *function = __func__; // the log names the handler, not the lambda
    for_each_row(rows.get(), [&](db_row_t *row) {
        const db_val_t *v = row->values;
        row_ptr acct;
        if (v[AUTH_OL_COL_USER_ID].i != 0) {
            acct.reset(g_acct_tb->get(g_acct_tb, v[AUTH_OL_COL_USER_ID].i));
            if (!acct) {
                prod_debug(function, __LINE__, PROD_DBG_ERROR, "sentrad", "Invalid account %d from %s",
                           v[AUTH_OL_COL_USER_ID].i, v[AUTH_OL_COL_TYPE].s);
                return;
            }
        }
        if (!is_pppoe(v[AUTH_OL_COL_TYPE].s))
            kernel_add_portal_user(v[AUTH_OL_COL_IP].s);
        if (acct) {
            const db_val_t *a = acct->values;
            set_qos_by_mac(v[AUTH_OL_COL_MAC].s, a[AUTH_ACCT_COL_UP_SPEED].i, a[AUTH_ACCT_COL_DOWN_SPEED].i);
            add_conn_limit(v[AUTH_OL_COL_IP].s, a[AUTH_ACCT_COL_CONNECT_LIMIT].i);
        }
    });
}

namespace {

// On-line users are read for the charging in pages of at most this many rows, so that a
// venue's tens of thousands of users never sit in memory at once.
constexpr int kUsersPerPage = 1000;

// Time-limited accounts in row-id order, with what their users add up to in this run.
struct charge {
    int id;
    int used;
    int64_t increment;
};

// Adds every on-line user of the accounts of `charges` to its account's increment;
// false when none is on line.  One query per page of users (by row id) instead of one
// per account.
bool add_up_users(std::vector<charge> &charges, int64_t now)
{
    bool user_seen = false;
    int after = 0; // the row id the next page starts after
    for (bool more = true; more;) {
        // The users of any account in row-id order from `after` on, so the pages
        // together read the table once; those of other accounts are passed over below.
        std::string where = std::string("`id` IN (SELECT `id` FROM `") + g_online_tb->name + "` WHERE `id` > " +
                            std::to_string(after) + " AND +`user id` <> 0 ORDER BY `id` LIMIT " +
                            std::to_string(kUsersPerPage) + ")";
        result_ptr users;
        if (!g_online_tb->select(g_online_tb, where.c_str(), 0, 0, 0, users.get()))
            break;
        more = users->row_num == kUsersPerPage;
        for_each_row(users.get(), [&](db_row_t *user) {
            after = user->id;
            int acct = user->values[AUTH_OL_COL_USER_ID].i;
            auto c = std::lower_bound(charges.begin(), charges.end(), acct,
                                      [](const charge &x, int id) { return x.id < id; });
            if (c == charges.end() || c->id != acct)
                return;
            c->increment += now - user->values[AUTH_OL_COL_LAST_CHECK].i;
            user_seen = true;
        });
    }
    return user_seen;
}

} // namespace

// Only "used time" is rewritten in an account row (set_col), so a change another process
// made to the account's other columns since it was read is kept.
void upd_used_time(void)
{
    int64_t now = get_sys_uptime();

    result_ptr accts;
    if (!g_acct_tb->find_all(g_acct_tb, AUTH_ACCT_COL_PERIOD_TYPE, db_int(AUTH_ACCT_PERIOD_TYPE_PERIOD), accts.get()) ||
        db_result_empty(accts.get()))
        return;
    std::vector<charge> charges;
    for_each_row(accts.get(), [&](db_row_t *acct) {
        charges.push_back({acct->id, acct->values[AUTH_ACCT_COL_USED_TIME].i, 0});
    });
    accts.reset();

    g_acct_tb->lock(g_acct_tb);
    bool user_seen = add_up_users(charges, now);
    bool rewritten = false;
    for (const charge &c : charges) {
        if (c.increment <= 0)
            continue;
        int64_t used = (int64_t)c.used + c.increment;
        g_acct_tb->set_col(g_acct_tb, c.id, AUTH_ACCT_COL_USED_TIME, db_int(used > INT32_MAX ? INT32_MAX : (int)used));
        rewritten = true;
    }

    // "last check" is this node's own bookkeeping, on its own uptime: the stamp is not
    // handed to the mesh, and the mesh agent keeps each node's own value when it copies
    // the table, so every node charges its copy of an account from its own clock alone.
    if (user_seen) {
        char set[64];
        snprintf(set, sizeof(set), "`%s` = %d", "last check", (int)now);
        g_online_tb->update(g_online_tb, set, nullptr);
    }
    if (rewritten)
        reload_account(nullptr, nullptr, 0);
    g_acct_tb->unlock(g_acct_tb);
}

void restart_charging(int32_t acct_id)
{
    char set[64];
    char where[64];
    snprintf(set, sizeof(set), "`%s` = %d", "last check", (int)get_sys_uptime());
    snprintf(where, sizeof(where), "`%s` = %d", "user id", (int)acct_id);
    g_online_tb->update(g_online_tb, set, where);
}

void kick_expired_accts(int64_t now)
{
    if (now - last_expiry_scan <= 59)
        return;
    last_expiry_scan = now;

    // The enabled time-limited accounts; whether each ran out is decided by the same rule
    // that refuses their logins (auth_acct_is_expired), so an expiry date written without
    // leading zeros ("2026-9-1") is found as well.
    char where[256];
    snprintf(where, sizeof(where), "(`%s` > 0) AND (`%s` = %d OR `%s` = %d)", "on", "period type",
             AUTH_ACCT_PERIOD_TYPE_EXPIRY, "period type", AUTH_ACCT_PERIOD_TYPE_PERIOD);

    result_ptr expired;
    if (!g_acct_tb->select(g_acct_tb, where, 0, 0, 0, expired.get()))
        return;
    const char *function = __func__; // the log names this function, not the lambda
    for_each_row(expired.get(), [function](db_row_t *acct) {
        if (!auth_acct_is_expired(acct->values))
            return;
        if (get_dbg_level("sentrad") > PROD_DBG_ERROR)
            prod_debug(function, __LINE__, PROD_DBG_DEBUG, "sentrad", "Account(%d) `%s` is expired and offline.",
                       acct->id, acct->values[AUTH_ACCT_COL_USERNAME].s);
        int32_t id = acct->id;
        kick_by_acct_id(nullptr, &id, sizeof(id));
    });
}
