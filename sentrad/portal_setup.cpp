// Portal set-up: the kernel module, the portal alias and its host names, the module's
// white lists, timers and redirect entries, and the ARP announcement of the portal
// address, all from the configuration (log module "portal").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>

#include "platform/bus.h"
#include "platform/cfg.h"
#include "platform/log.h"
#include "platform/util.h"
#include "sentrad/accounts.h"
#include "sentrad/adapter.h"
#include "sentrad/payload_text.h"
#include "sentrad/portal.h"
#include "sentrad/redirect.h"
#include "sentrad/sentrad.h"
#include "tables/readers.h"

const char *const portal_host_names[2] = {SENTRAD_PORTAL_HOST_1, SENTRAD_PORTAL_HOST_2};
const double restart_quiet_seconds = 0.2;
const double restart_latest_seconds = 2.0;

namespace {

constexpr const char *LOG_MODULE = "portal";
constexpr const char *PORTAL_IFNAME = "br0:pt";
constexpr double ARPING_INTERVAL_S = 1.5;

// A "portal.restart" came and is not carried out yet; when the first and the last of the
// requests folded into it came.
bool restart_pending;
int64_t restart_first_asked_ms, restart_last_asked_ms;

// Milliseconds of the steady clock.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The module takes at most ten URLs; each is at most 256 characters.
constexpr int URL_WHITE_MAX = 10;
constexpr size_t URL_WIDTH = 256;
// A redirect entry text is at most 63 characters.  The module holds one entry per
// interface, so more entries than any device has interfaces are never read.
constexpr size_t RD_TEXT_WIDTH = 63;
constexpr int RD_ENTRIES_MAX = 128;

// "mesh.mode" and the run-time "mesh.role".
enum { MESH_MODE_ROUTER = 0, MESH_MODE_AP = 1 };
enum { MESH_ROLE_MPP = 0, MESH_ROLE_MAP = 1 };

struct portal_topic_t {
    const char *topic;
    verezar_handler_t handler;
};

// The daemon's first eight subscriptions, in this order.
const portal_topic_t portal_topics[] = {
    {"portal.restart", restart_service},
    {"portal.reset.redirect", after_restart<reset_redirect_cfg>},
    {"portal.request.auth", after_restart<portal_auth>},
    {"portal.update.aging.time", after_restart<reset_global_cfg>},
    {"portal.update.online.time", after_restart<reset_global_cfg>},
    {"portal.temp.pass.mac", after_restart<set_temp_pass_mac>},
    {"portal.user.kick.mac", after_restart<del_online_by_kernel>},
    {"portal.update.white.url", after_restart<reset_url_white_list>},
};

// The portal address for command lines and the module, "" when there is none.  A value
// that is not a dotted IPv4 address is logged and not used.
bool read_portal_ip(char (&address)[16])
{
    int state = get_portal_ip(address);
    if (state < 0) {
        char value[256] = {0};
        GetValue("lan.portal_ip", value);
        PROD_ERR(LOG_MODULE, "Invalid lan.portal_ip `%s`, not used", value);
    }
    return state > 0;
}

struct rd_entries_free {
    void operator()(portal_rd_info_t *entries) const { free(entries); }
};

} // namespace

int get_portal_ip(char (&address)[16])
{
    address[0] = '\0';
    char value[256] = {0};
    if (!GetValue("lan.portal_ip", value) || !value[0])
        return 0;
    struct in_addr parsed;
    if (strlen(value) >= sizeof address || inet_pton(AF_INET, value, &parsed) != 1)
        return -1;
    memcpy(address, value, strlen(value) + 1); // fits: checked above
    return 1;
}

int get_web_auth_type(void)
{
    int type = prod_cfm_get_int_val("portal.webauth.type");
    return type > WEB_AUTH_TYPE_MIN && type < WEB_AUTH_TYPE_MAX ? type : WEB_AUTH_TYPE_PASSWORD;
}

int portal_get_ad_type(void)
{
    if (prod_cfm_get_int_val("ad.enable") == 0)
        return PORTAL_AD_PUSH_OFF;
    int type = prod_cfm_get_int_val("ad.type");
    return type > PORTAL_AD_PUSH_OFF && type < PORTAL_AD_PUSH_TYPE_MAX ? type : PORTAL_AD_PUSH_OFF;
}

int parse_rd_entry(const char *text, portal_rd_info_t *entry)
{
    memset(entry, 0, sizeof *entry);
    const char *p = text;
    if (*p < '0' || *p > '9')
        return 0;
    int port = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        port = port * 10 + (*p - '0');
        if (port > 65535)
            return 0;
    }
    if (*p++ != ';')
        return 0;
    const char *ifname = p;
    size_t ifname_len = strcspn(ifname, ";");
    if (ifname_len == 0 || ifname_len >= sizeof entry->ifname || ifname[ifname_len] != ';')
        return 0;
    const char *url = ifname + ifname_len + 1;
    size_t url_len = strcspn(url, ";");
    if (url_len == 0 || url_len >= sizeof entry->url)
        return 0;
    entry->redirectPort = port;
    memcpy(entry->ifname, ifname, ifname_len);
    memcpy(entry->url, url, url_len);
    return 1;
}

void portal_interface_prepare(void)
{
    // A usable address (dotted, so at least 7 characters) or nothing at all.
    char address[16];
    if (!read_portal_ip(address))
        return;
    doSystemCmd("ifconfig %s %s", PORTAL_IFNAME, address);
    for (const char *name : portal_host_names) {
        del_dns_redirect_rule(name);
        add_dns_redirect_rule(name, address);
    }
}

void reset_url_white_list(const char *type, void *data, unsigned int len)
{
    int n = prod_cfm_get_int_val("portal.urlwl.num");
    // One character more than an entry may have, so that a longer one is seen and left out
    // rather than sent cut.
    char slots[URL_WHITE_MAX][URL_WIDTH + 2];
    const char *urls[URL_WHITE_MAX];
    int count = 0;
    for (int i = 0; i < n && i < URL_WHITE_MAX; i++) {
        char key[32];
        snprintf(key, sizeof key, "portal.urlwl%d", i);
        memset(slots[count], 0, sizeof slots[count]);
        GetValue(key, slots[count]);
        if (strlen(slots[count]) > URL_WIDTH) {
            PROD_ERR(LOG_MODULE, "Invalid url %s", slots[count]);
            continue;
        }
        urls[count] = slots[count];
        count++;
    }
    kernel_upd_portal_white_url(urls, count);
}

void reset_global_cfg(const char *type, void *data, unsigned int len)
{
    kernel_set_portal_global_cfg(prod_cfm_get_int_val("portal.etime"), prod_cfm_get_int_val("portal.agingTime"));
}

void reset_redirect_cfg(const char *type, void *data, unsigned int len)
{
    char address[16];
    read_portal_ip(address);

    int n = prod_cfm_get_int_val("portal.redirect.listnum");
    if (n < 0)
        n = 0;
    if (n > RD_ENTRIES_MAX) {
        PROD_ERR(LOG_MODULE, "%d redirect entries, only the first %d are read", n, RD_ENTRIES_MAX);
        n = RD_ENTRIES_MAX;
    }
    std::unique_ptr<portal_rd_info_t, rd_entries_free> entries(
        static_cast<portal_rd_info_t *>(calloc(n > 0 ? (size_t)n : 1, sizeof(portal_rd_info_t))));
    if (!entries) {
        PROD_ERR(LOG_MODULE, "out of memory");
        return;
    }
    // Entries are numbered from 1.  One that does not parse is left out: the module gets
    // only whole entries.
    int count = 0;
    for (int i = 1; i <= n; i++) {
        char key[40];
        snprintf(key, sizeof key, "portal.redirect.list%d", i);
        char text[RD_TEXT_WIDTH + 2] = {0};
        GetValue(key, text);
        portal_rd_info_t *entry = entries.get() + count;
        if (strlen(text) > RD_TEXT_WIDTH || !parse_rd_entry(text, entry)) {
            PROD_ERR(LOG_MODULE, "Invalid info %s", text);
            continue;
        }
        entry->ip = address;
        count++;
    }
    kernel_set_portal_rd_cfg(entries.get(), count);
}

void set_temp_pass_mac(const char *type, void *data, unsigned int len)
{
    // Only a client address the module can use reaches it: an IPv4 or a MAC address.
    const char *address = static_cast<const char *>(data);
    if (!address || (!ip_text_valid(address) && !mac_text_valid(address))) {
        char shown[64];
        PROD_ERR(LOG_MODULE, "Invalid address %s", log_text(data ? static_cast<const char *>(data) : "", shown, sizeof shown));
        return;
    }
    kernel_add_portal_user_temp(static_cast<const char *>(data));
}

void clean_auth_email_tb(void) { g_emailuser_tb->clear(g_emailuser_tb); }

void restart_service(const char *type, void *data, unsigned int len)
{
    if (type) {
        int64_t now = steady_ms();
        if (!restart_pending)
            restart_first_asked_ms = now;
        restart_last_asked_ms = now;
        restart_pending = true;
        return;
    }
    if (prod_cfm_get_int_val("portal.enable")) {
        // The module starts empty; everything is pushed to it again.
        doSystemCmd("rmmod portal");
        doSystemCmd("insmod /lib/modules/portal.ko");
        reset_url_white_list(nullptr, nullptr, 0);
        kernel_enable_portal(1);
        auth_upd_white(nullptr, nullptr, 0);
        portal_interface_prepare();
        reset_global_cfg(nullptr, nullptr, 0);
        reset_redirect_cfg(nullptr, nullptr, 0);
        // The event thread reopens its socket on the new module.
        kernel_set_portal_reset_flag(1);
    } else {
        kernel_enable_portal(0);
        doSystemCmd("rmmod portal");
        doSystemCmd("ifconfig %s down", PORTAL_IFNAME);
        clean_auth_email_tb();
    }
    auth_reset_accounts(nullptr, nullptr, 0);
}

void run_pending_restart(void)
{
    if (!restart_pending)
        return;
    restart_pending = false;
    restart_service(nullptr, nullptr, 0);
}

void restart_when_quiet(const char *type, void *data, unsigned int len)
{
    if (!restart_pending)
        return;
    int64_t now = steady_ms();
    if (now - restart_last_asked_ms >= (int64_t)(restart_quiet_seconds * 1000) ||
        now - restart_first_asked_ms >= (int64_t)(restart_latest_seconds * 1000))
        run_pending_restart();
}

void portal_arping(const char *type, void *data, unsigned int len)
{
    uint32_t address = ifaddrs_get_interface_addr(PORTAL_IFNAME);
    if (!prod_cfm_get_int_val("portal.enable") ||
        db_get_int_value(get_tmp_kv_table(), "mesh.role") != MESH_ROLE_MPP ||
        prod_cfm_get_int_val("mesh.mode") != MESH_MODE_ROUTER || address == 0)
        return;
    struct in_addr in;
    in.s_addr = address;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &in, text, sizeof text))
        return;
    doSystemCmd("arping -bUAc1 -Ibr0 -s%s 255.255.255.255 1>/dev/null &", text);
}

void portal_init(void)
{
    start_thread(kernel_wait_portal_msg, nullptr);
    start_thread(portal_run_rd_server2, nullptr);
    start_thread(portal_run_rd_server6, nullptr);
    restart_service(nullptr, nullptr, 0);
    verezar_set_interval(ARPING_INTERVAL_S, portal_arping, nullptr);
    verezar_set_interval(restart_quiet_seconds, restart_when_quiet, nullptr);
    for (const portal_topic_t &row : portal_topics)
        verezar_subscribe(row.topic, row.handler);
}
