#include "portal_web/captive.h"

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <memory>

#include "platform/db_owner.h"
#include "platform/util.h"
#include "tables/account.h"
#include "tables/online.h"
#include "tables/readers.h"

namespace portal_web {

namespace {

struct json_free {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
struct text_free {
    void operator()(char *text) const { free(text); }
};

} // namespace

std::string captive_json(const captive_state_t &state)
{
    std::unique_ptr<cJSON, json_free> doc(cJSON_CreateObject());
    if (!doc || !cJSON_AddBoolToObject(doc.get(), "captive", state.captive) ||
        !cJSON_AddStringToObject(doc.get(), "user-portal-url", state.portal_url.c_str()))
        return "";
    if (state.seconds_remaining >= 0 &&
        !cJSON_AddNumberToObject(doc.get(), "seconds-remaining", (double)state.seconds_remaining))
        return "";
    std::unique_ptr<char, text_free> text(cJSON_PrintUnformatted(doc.get()));
    // A line of text, as a client that reads lines (or a terminal) expects.
    return text ? std::string(text.get()) + "\n" : std::string();
}

int64_t seconds_left(const db_val_t *account, int64_t last_check, int64_t now)
{
    if (account[AUTH_ACCT_COL_PERIOD_TYPE].i != AUTH_ACCT_PERIOD_TYPE_PERIOD)
        return -1;
    int64_t uncharged = now > last_check ? now - last_check : 0;
    int64_t left = auth_acct_period_seconds(account[AUTH_ACCT_COL_PERIOD].s) -
                   account[AUTH_ACCT_COL_USED_TIME].i - uncharged;
    return left > 0 ? left : 0;
}

captive_state_t captive_state_of(const std::string &ip, const std::string &portal_url)
{
    captive_state_t state;
    state.portal_url = portal_url;
    db_table_t *online = get_auth_ol_table();
    if (!online)
        return state;
    row_ptr user(online->find(online, AUTH_OL_COL_IP, db_str(ip.c_str())));
    if (!user)
        return state;
    state.captive = false;
    int account_id = user->values[AUTH_OL_COL_USER_ID].i;
    db_table_t *accounts = account_id > 0 ? get_auth_acct_table() : nullptr;
    row_ptr account(accounts ? accounts->get(accounts, account_id) : nullptr);
    if (account)
        state.seconds_remaining =
            seconds_left(account->values, user->values[AUTH_OL_COL_LAST_CHECK].i, get_sys_uptime());
    return state;
}

} // namespace portal_web
