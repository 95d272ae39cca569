// The daemon's topic table: which handler each bus topic reaches, in subscription order.
// A topic with two handlers has two rows; the second runs after the first has acted.
#include <initializer_list>

#include "platform/bus.h"
#include "sentrad/accounts.h"
#include "sentrad/acct_list.h"
#include "sentrad/auth.h"
#include "sentrad/limits.h"
#include "sentrad/online.h"
#include "sentrad/sentrad.h"
#include "sentrad/sms_send.h"

namespace {

struct topic_handler_t {
    const char *topic;
    verezar_handler_t handler;
};

const std::initializer_list<topic_handler_t> topic_table = {
    {"auth.update.account", upd_account},
    {"auth.delete.account", del_account},
    {"auth.reset.account.all", auth_reset_accounts},
    {"auth.update.white", auth_upd_white},
    {"auth.update.hostname", upd_hostname},
    {"auth.update.ip", upd_userip},
    {"auth.update.speed", upd_speed},
    {"auth.update.speed.all", upd_all_speed},
    {"auth.request.auth", req_auth},
    {"auth.user.online", user_online},
    {"auth.user.offline", user_offline},
    {"auth.user.kick.id", kick_by_acct_id},
    {"auth.user.kick.interface", kick_by_intf},
    {"auth.user.kick.type", kick_by_type},
    {"auth.send.sms", async_send_sms},
    {"portal.restart", reload_account},
    {"auth.update.account", reload_account},
    {"auth.delete.account", reload_account},
    {"auth.reset.account.all", reload_account},
    {"auth.update.online.users", upd_online_users},
};

} // namespace

void subscribe_topics(void)
{
    for (const topic_handler_t &row : topic_table)
        verezar_subscribe(row.topic, row.handler);
}
