// The daemon's topic table: which handler each bus topic reaches, in subscription order.
// A topic with two handlers has two rows; the second runs after the first has acted.
// Each carries out a pending portal restart first (after_restart), but the second handler
// of "portal.restart": run behind its own restart, it would carry each one out at once.
#include <initializer_list>

#include "platform/bus.h"
#include "sentrad/accounts.h"
#include "sentrad/acct_list.h"
#include "sentrad/auth.h"
#include "sentrad/limits.h"
#include "sentrad/online.h"
#include "sentrad/portal.h"
#include "sentrad/sentrad.h"
#include "sentrad/sms_send.h"

namespace {

struct topic_handler_t {
    const char *topic;
    verezar_handler_t handler;
};

const std::initializer_list<topic_handler_t> topic_table = {
    {"auth.update.account", after_restart<upd_account>},
    {"auth.delete.account", after_restart<del_account>},
    {"auth.reset.account.all", after_restart<auth_reset_accounts>},
    {"auth.update.white", after_restart<auth_upd_white>},
    {"auth.update.hostname", after_restart<upd_hostname>},
    {"auth.update.ip", after_restart<upd_userip>},
    {"auth.update.speed", after_restart<upd_speed>},
    {"auth.update.speed.all", after_restart<upd_all_speed>},
    {"auth.request.auth", after_restart<req_auth>},
    {"auth.user.online", after_restart<user_online>},
    {"auth.user.offline", after_restart<user_offline>},
    {"auth.user.kick.id", after_restart<kick_by_acct_id>},
    {"auth.user.kick.interface", after_restart<kick_by_intf>},
    {"auth.user.kick.type", after_restart<kick_by_type>},
    {"auth.send.sms", after_restart<async_send_sms>},
    {"portal.restart", reload_account},
    {"auth.update.account", after_restart<reload_account>},
    {"auth.delete.account", after_restart<reload_account>},
    {"auth.reset.account.all", after_restart<reload_account>},
    {"auth.update.online.users", after_restart<upd_online_users>},
};

} // namespace

void subscribe_topics(void)
{
    for (const topic_handler_t &row : topic_table)
        verezar_subscribe(row.topic, row.handler);
}
