/*
 * Decides login requests and lets accepted clients through. req_auth passes the raw text to the
 * mesh, parse_auth_info cuts it into an auth_info_t, and decide_auth works on that one structure
 * from the first check to the last limit. For an account login, check_password stores a borrowed
 * account row in it, from which the later steps read id, expiry and limits. An accepted login is
 * written to the online table first, then to the kernel portal, then to the rate and connection
 * limits. Whatever the outcome, the result is sent to the web server and the online table is
 * replicated.
 */
#include "sentrad/auth.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "platform/bus.h"
#include "platform/db_owner.h"
#include "platform/log.h"
#include "platform/util.h"
#include "sentrad/acct_list.h"
#include "sentrad/adapter.h"
#include "sentrad/limits.h"
#include "sentrad/notify.h"
#include "sentrad/online.h"
#include "sentrad/payload_text.h"
#include "sentrad/sentrad.h"
#include "sentrad/sms_code.h"
#include "tables/account.h"
#include "tables/online.h"
#include "tables/readers.h"

namespace {

// Copies the field starting at `*cursor` (up to the next "~" or the end) into `out`.
// Returns 0 when the field is empty or longer than `width` characters; with `cut`, a
// longer field is cut to `width` instead.
int read_field(const char **cursor, char *out, size_t width, bool cut)
{
    // From "Web~bob~pw" the first call takes "Web" and leaves the cursor on "bob". After the last
    // field the cursor rests on the terminator, so further calls find an empty field and return 0.
    const char *start = *cursor;
    const char *end = strchr(start, '~');
    size_t n = end ? (size_t)(end - start) : strlen(start);
    *cursor = end ? end + 1 : start + n;
    if (n > width) {
        if (!cut)
            return 0;
        n = width;
    }
    memcpy(out, start, n);
    // Needs width + 1 bytes in out, which is why the callers pass sizeof minus 1.
    out[n] = '\0';
    return n > 0;
}

// The request text for the log, with its password (or SMS code) masked.
void mask_auth_text(const char *text, char *out, size_t size)
{
    const char *pwd = strchr(text, '~');
    pwd = pwd ? strchr(pwd + 1, '~') : nullptr;
    // Without a second "~" the text has no password field to mask.
    if (!pwd) {
        snprintf(out, size, "%s", text);
        return;
    }
    const char *rest = strchr(pwd + 1, '~');
    // "Web~bob~pw~MAC~IP" becomes "Web~bob~******~MAC~IP"; the fixed six stars do not show the
    // password's length.
    snprintf(out, size, "%.*s******%s", (int)(pwd + 1 - text), text, rest ? rest : "");
}

} // namespace

int parse_auth_info(const char *string, auth_info_t *info)
{
    // Zeroing also makes acct null, which decide_auth reads as a login without an account.
    memset(info, 0, sizeof(*info));
    if (!string)
        return 0;

    const char *cursor = string;
    if (!read_field(&cursor, info->type, sizeof(info->type) - 1, false) ||
        !read_field(&cursor, info->username, sizeof(info->username) - 1, false) ||
        !read_field(&cursor, info->password, sizeof(info->password) - 1, false) ||
        !read_field(&cursor, info->mac_str, sizeof(info->mac_str) - 1, false) ||
        !read_field(&cursor, info->ip_str, sizeof(info->ip_str) - 1, false))
        return 0;
    // The result is ignored because this field may be absent or cut, while the five above must be
    // present and fit.
    read_field(&cursor, info->extra_info, sizeof(info->extra_info) - 1, true);

    // The address goes into module requests and the kernel's document: only a dotted
    // address is taken, never a text that could add fields to them.
    if (!ip_text_valid(info->ip_str))
        return 0;
    info->ip_bin = ntohl(inet_addr(info->ip_str));
    if (!mac_str_to_bin(info->mac_str, info->mac_bin))
        return 0;
    // upd_speed and user_online look rows up by the MAC address in upper case, so it has to be
    // stored that way.
    str_to_upper(info->mac_str);
    return 1;
}

int check_password(auth_info_t *info)
{
    for (const row_ptr &row : acct_list) {
        if (strcmp(row->values[AUTH_ACCT_COL_USERNAME].s, info->username) != 0)
            continue;
        // The first row with the name decides; later rows are not tried with this password.
        if (strcmp(row->values[AUTH_ACCT_COL_PASSWORD].s, info->password) != 0)
            return 0;
        // acct_list keeps ownership, so the pointer holds only as long as the list keeps this row.
        info->acct = row.get();
        return 1;
    }
    return 0;
}

int acct_reaches_online_limit(const db_row_t *row)
{
    int limit = row->values[AUTH_ACCT_COL_ONLINE_LIMIT].i;
    // A limit of 0 means no limit. The new login is not yet in the table: with a limit of 2 and
    // one user on line, 1 >= 2 fails and the second gets in, while the third meets 2 >= 2.
    if (limit == 0)
        return 0;
    return g_online_tb->count_by(g_online_tb, AUTH_OL_COL_USER_ID, db_int(row->id)) >= limit;
}

int check_acct_pwd(auth_info_t *info)
{
    // Has to come first, since it sets the info->acct that both later checks read.
    if (!check_password(info)) {
        PROD_DBG("sentrad", "password is mismatched");
        return AUTH_RES_PWD_ERR;
    }
    if (auth_acct_is_expired(info->acct->values)) {
        PROD_DBG("sentrad", "user %s is expired", info->username);
        return AUTH_RES_EXPIRED;
    }
    if (acct_reaches_online_limit(info->acct)) {
        PROD_DBG("sentrad", "user %s reaches online limit", info->username);
        return AUTH_RES_REACH_OL_LIMIT;
    }
    return AUTH_RES_OK;
}

int user_is_online(const char *ip)
{
    return g_online_tb->count_by(g_online_tb, AUTH_OL_COL_IP, db_str(ip));
}

void guess_ifname_by_ip(uint32_t ip, char *ifname, size_t size)
{
    snprintf(ifname, size, "%s", "br0");
}

namespace {

// Decides a parsed request; on success the user is recorded, authorised and limited.
int decide_auth(auth_info_t *info)
{
    // Tested before the sms branch can kick the name's older logins, so a repeated request from an
    // address on line leaves them alone.
    if (user_is_online(info->ip_str)) {
        PROD_DBG("sentrad", "ip %s is online", info->ip_str);
        return AUTH_RES_ONLINE;
    }

    // The type picks the check. "zelnet" and "onekey" are recorded without a name, "sms" needs a
    // matching code, and every other type goes through the account check.
    if (strcmp(info->type, "zelnet") == 0) {
        info->username[0] = info->password[0] = '\0';
    } else if (strcmp(info->type, "onekey") == 0) {
        snprintf(info->type, sizeof(info->type), "Web");
        info->username[0] = info->password[0] = '\0';
    } else if (strcmp(info->type, "sms") == 0) {
        snprintf(info->type, sizeof(info->type), "Web");
        if (!check_phone_code(info))
            return AUTH_RES_VERIFY_CODE_ERR;
        PROD_DBG("sentrad", "Kick old user `%s` for new auth request", info->username);
        // Runs only after the code matched, and before the new row is added, which it would
        // otherwise remove along with the old ones.
        kick_by_username(info->username);
    } else {
        int result = check_acct_pwd(info);
        if (result != AUTH_RES_OK)
            return result;
    }

    char ifname[16];
    guess_ifname_by_ip(info->ip_bin, ifname, sizeof(ifname));

    const db_row_t *acct = info->acct;
    db_val_t values[OL_COL_NUM];
    memset(values, 0, sizeof(values));
    values[AUTH_OL_COL_TYPE] = db_str(info->type);
    // An id of 0 marks a user without an account; upd_online_users looks no account up for it.
    values[AUTH_OL_COL_USER_ID] = db_int(acct ? acct->id : 0);
    values[AUTH_OL_COL_USERNAME] = db_str(info->username);
    values[AUTH_OL_COL_MAC] = db_str(info->mac_str);
    values[AUTH_OL_COL_IP] = db_str(info->ip_str);
    values[AUTH_OL_COL_INTF] = db_str(ifname);
    values[AUTH_OL_COL_START_TIME] = db_str(get_datetime_str());
    // Uptime, not the date: upd_used_time charges the difference between a later uptime and this
    // value.
    values[AUTH_OL_COL_LAST_CHECK] = db_int((int)get_sys_uptime());
    values[AUTH_OL_COL_PPP_NOTIFY] = db_int(0);
    if (!g_online_tb->add(g_online_tb, values))
        return AUTH_RES_INTERNEL;

    // A client the module did not authorise cannot pass: the login is not accepted.
    if (kernel_add_portal_user(info->ip_str) != 0) {
        // If the row stayed, the next try from this address would be answered with AUTH_RES_ONLINE
        // although the module refused it.
        g_online_tb->del_by(g_online_tb, AUTH_OL_COL_IP, db_str(info->ip_str));
        return AUTH_RES_INTERNEL;
    }
    if (acct) {
        const db_val_t *a = acct->values;
        set_qos_by_mac(info->mac_str, a[AUTH_ACCT_COL_UP_SPEED].i, a[AUTH_ACCT_COL_DOWN_SPEED].i);
        add_conn_limit(info->ip_str, a[AUTH_ACCT_COL_CONNECT_LIMIT].i);
    }
    return AUTH_RES_OK;
}

} // namespace

void req_auth(const char *type, void *data, unsigned int len)
{
    mesh_sync_msg(type, data, len);

    auth_info_t info;
    int result;
    const char *text = static_cast<const char *>(data);
    if (!parse_auth_info(text, &info)) {
        char masked[1024], shown[1024];
        mask_auth_text(text ? text : "", masked, sizeof(masked));
        PROD_ERR("sentrad", "invalid auth info: %s", log_text(masked, shown, sizeof(shown)));
        result = AUTH_RES_PWD_ERR;
    } else {
        result = decide_auth(&info);
    }

    PROD_DBG("sentrad", "auth result = %d", result);
    // info was zeroed before parsing, so after a failed parse this is an empty text, or the extra
    // field if that had already been read.
    notify_auth_result(result, info.extra_info);
    replicate_online_table();
}
