#include "portal_web/captive.h"

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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

namespace {

// What the tables hold about one guest, as far as the API tells it.
struct guest_rows {
    bool online = false;
    int64_t last_check = 0;
    bool has_account = false;
    int period_type = 0;
    std::string period;
    int64_t used_time = 0;
};

// A table's handle, bound once: its getter binds it again at every call, which takes the
// store's registry lock, and the guests' event loops would queue for it at every request.
db_table_t *bound(std::atomic<db_table_t *> &slot, db_table_t *(*getter)())
{
    db_table_t *table = slot.load(std::memory_order_acquire);
    if (!table && (table = getter()) != nullptr)
        slot.store(table, std::memory_order_release);
    return table;
}

std::atomic<db_table_t *> g_online{nullptr}, g_accounts{nullptr};

db_table_t *online_table() { return bound(g_online, get_auth_ol_table); }
db_table_t *accounts_table() { return bound(g_accounts, get_auth_acct_table); }

guest_rows read_rows(const std::string &ip)
{
    guest_rows rows;
    db_table_t *online = online_table();
    row_ptr user(online ? online->find(online, AUTH_OL_COL_IP, db_str(ip.c_str())) : nullptr);
    if (!user)
        return rows;
    rows.online = true;
    rows.last_check = user->values[AUTH_OL_COL_LAST_CHECK].i;
    int account_id = user->values[AUTH_OL_COL_USER_ID].i;
    db_table_t *accounts = account_id > 0 ? accounts_table() : nullptr;
    row_ptr account(accounts ? accounts->get(accounts, account_id) : nullptr);
    if (account) {
        rows.has_account = true;
        rows.period_type = account->values[AUTH_ACCT_COL_PERIOD_TYPE].i;
        rows.period = account->values[AUTH_ACCT_COL_PERIOD].s ? account->values[AUTH_ACCT_COL_PERIOD].s : "";
        rows.used_time = account->values[AUTH_ACCT_COL_USED_TIME].i;
    }
    return rows;
}

// The rows read per guest, kept while neither database has had a commit since: every
// guest's request asks, mostly nothing changed, and a read of the store costs its lock.
class rows_cache {
public:
    static constexpr size_t MAX_GUESTS = 4096;

    guest_rows rows_of(const std::string &ip)
    {
        std::optional<db_mark_t> online = mark_of(online_table()), accounts = mark_of(accounts_table());
        if (online && accounts) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (marks_ == std::make_pair(*online, *accounts)) {
                auto kept = rows_.find(ip);
                if (kept != rows_.end())
                    return kept->second;
            }
        }
        // Read after the marks: a commit in between makes the marks differ next time.
        guest_rows rows = read_rows(ip);
        if (online && accounts) {
            std::lock_guard<std::mutex> guard(mutex_);
            std::pair<db_mark_t, db_mark_t> marks(*online, *accounts);
            if (marks_ != marks || rows_.size() >= MAX_GUESTS) {
                rows_.clear();
                marks_ = marks;
            }
            rows_[ip] = rows;
        }
        return rows;
    }

private:
    static std::optional<db_mark_t> mark_of(db_table_t *table)
    {
        return table ? db_commit_mark(table) : std::nullopt;
    }

    std::mutex mutex_;
    std::pair<db_mark_t, db_mark_t> marks_{}; // of the rows kept
    std::map<std::string, guest_rows> rows_;
};

} // namespace

captive_state_t captive_state_of(const std::string &ip, const std::string &portal_url)
{
    static rows_cache cache;
    captive_state_t state;
    state.portal_url = portal_url;
    guest_rows rows = cache.rows_of(ip);
    if (!rows.online)
        return state;
    state.captive = false;
    if (rows.has_account) {
        db_val_t account[AUTH_ACCT_COL_NUM] = {};
        account[AUTH_ACCT_COL_PERIOD_TYPE].i = rows.period_type;
        account[AUTH_ACCT_COL_PERIOD].s = rows.period.c_str();
        account[AUTH_ACCT_COL_USED_TIME].i = (int)rows.used_time;
        state.seconds_remaining = seconds_left(account, rows.last_check, get_sys_uptime());
    }
    return state;
}

} // namespace portal_web
