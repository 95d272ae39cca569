// Start-up of the daemon: signal dispositions, the tables, the portal, and the one-minute
// timer.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "platform/bus.h"
#include "platform/https.h"
#include "platform/log.h"
#include "platform/util.h"
#ifdef SANITIZE_BUILD
#include "platform/host/bus_control.h"
#endif
#include "sentrad/accounts.h"
#include "sentrad/acct_list.h"
#include "sentrad/online.h"
#include "sentrad/portal.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "tables/email.h"
#include "tables/host_mac.h"
#include "tables/online.h"
#include "tables/smsuser.h"
#include "tables/white.h"

db_table_t *g_acct_tb;
db_table_t *g_online_tb;
db_table_t *g_white_tb;
db_table_t *g_hostmac_tb;
db_table_t *g_smsuser_tb;
db_table_t *g_emailuser_tb;

int64_t last_check;

namespace {

const int fatal_signals[] = {SIGINT, SIGUSR1, SIGUSR2, SIGTERM, SIGHUP, SIGIO, SIGPROF, SIGVTALRM};
constexpr size_t FATAL_NUM = sizeof(fatal_signals) / sizeof(fatal_signals[0]);

// The handler's log line of each signal, made when the handler is installed: a handler
// may interrupt anything, a log call holding its lock or syslog among them, so it only
// writes a line that is ready.
prod_line_t kill_lines[FATAL_NUM];

// Logs the signal and ends the process by it: the default disposition is restored and
// the signal sent again, so it takes effect as soon as this handler returns.  A sanitizer
// build ends its bus loop on SIGTERM instead, so that main() returns and the leak check
// runs (tests stop the daemon so).
void signal_handler(int signo)
{
    for (size_t i = 0; i < FATAL_NUM; i++)
        if (fatal_signals[i] == signo)
            prod_line_write(&kill_lines[i]);
#ifdef SANITIZE_BUILD
    if (signo == SIGTERM) {
        verezar_stop();
        return;
    }
#endif
    signal(signo, SIG_DFL);
    kill(getpid(), signo);
}

} // namespace

void set_signal_handler(void)
{
    static const int ignored[] = {SIGPIPE, SIGCHLD};

    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    for (int signo : ignored)
        sigaction(signo, &action, nullptr);
    action.sa_handler = signal_handler;
    for (size_t i = 0; i < FATAL_NUM; i++) {
        prod_line_prepare(&kill_lines[i], "signal_handler", __LINE__, "sentrad", "KILLed (signo=%d), exiting ...",
                          fatal_signals[i]);
        sigaction(fatal_signals[i], &action, nullptr);
    }
}

bool open_tables(void)
{
    g_acct_tb = get_auth_acct_table();
    g_online_tb = get_auth_ol_table();
    g_white_tb = get_auth_white_table();
    g_hostmac_tb = get_host_mac_table();
    g_smsuser_tb = get_smsuser_table();
    g_emailuser_tb = get_email_table();
    return g_acct_tb && g_online_tb && g_white_tb && g_hostmac_tb && g_smsuser_tb && g_emailuser_tb;
}

int initialize(void)
{
    system_init_core_dump();
    set_signal_handler();
    if (!https_init())
        return -1;
    if (!open_tables())
        return 0;
    portal_init();
    reset_hostmacs();
    auth_upd_white(nullptr, nullptr, 0);
    auth_reset_accounts(nullptr, nullptr, 0);
    reload_account(nullptr, nullptr, 0);
    return 1;
}

void timer_handler(const char *type, void *data, unsigned int len)
{
    int64_t now = get_sys_uptime();
    if (now - last_check <= 59)
        return;
    PROD_DBG("sentrad", "timer run at uptime %lld", (long long)now);
    // Counted from the start of the run: the bus calls the timer every 60 seconds, and a
    // run that ends in the next second must not make the next call seem 59 seconds late.
    last_check = now;
    upd_used_time();
    kick_expired_accts(now);
    give_back_memory(nullptr, nullptr, 0);
}

void give_back_memory(const char *type, void *data, unsigned int len)
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
