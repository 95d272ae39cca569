// The captive portal's set-up from the configuration, portal logins and the kernel's
// off-line events (log module "portal").
//
// Threads: portal_init() runs once on the main thread before the bus loop; every handler
// here then runs on the bus thread, one at a time.  Nothing is kept between calls: each
// run re-reads the configuration it applies.
#pragma once

#include "platform/bus.h"

#include "sentrad/adapter.h"

// The two host names the portal pages are reached by; while the portal is up, the
// device's DNS answers both with the portal address.  Set at build time.
extern const char *const portal_host_names[2];

// Starts the event thread and the two HTTPS server threads, applies the whole portal
// configuration once (restart_service), starts the 1.5-second ARP announcement timer and
// the timer of pending restarts, and subscribes the eight portal topics.  The tables must be open.
void portal_init(void);

// Bus handlers ("portal.restart", "portal.reset.redirect", "portal.update.aging.time" and
// "portal.update.online.time", "portal.update.white.url"); they ignore their payload and
// are also called with a null topic.
//
// restart_service: while "portal.enable" is set, reloads the kernel module and pushes
// everything to it again; otherwise removes it, takes the portal alias down and empties
// "auth-email".  Either way every on-line user is dropped.  Called with a null topic it
// does so at once; as the handler of "portal.restart" it only makes a restart pending,
// carried out before the next message of another topic is handled (after_restart), or
// by the bus thread once no request has come for restart_quiet_seconds (at the latest
// restart_latest_seconds after the first).  The requests that come while one is pending
// are folded into it: a flood of requests costs one restart (each takes the module out
// and in again) instead of holding every login behind it.
void restart_service(const char *type, void *data, unsigned int len);
extern const double restart_quiet_seconds;
extern const double restart_latest_seconds;
// Carries out the pending restart, if there is one.
void run_pending_restart(void);
// Timer handler (every restart_quiet_seconds): carries out the pending restart once the
// requests have stopped coming, or it has waited long enough.
void restart_when_quiet(const char *type, void *data, unsigned int len);

// The bus handler `handler` behind a pending restart: the restart is carried out first,
// so a message that came after a "portal.restart" is handled after that restart, as if
// restarts were never held back (only restarts in a row are folded).  Every handler of
// the daemon is subscribed this way, but those of "portal.restart" itself.
template <verezar_handler_t handler>
void after_restart(const char *type, void *data, unsigned int len)
{
    run_pending_restart();
    handler(type, data, len);
}

void reset_redirect_cfg(const char *type, void *data, unsigned int len);
void reset_global_cfg(const char *type, void *data, unsigned int len);
void reset_url_white_list(const char *type, void *data, unsigned int len);
// "portal.temp.pass.mac": the payload is the client address that passes for a while.
void set_temp_pass_mac(const char *type, void *data, unsigned int len);

// Timer handler: one unsolicited ARP announcement of the portal address on the bridge,
// while the portal is on, on the mesh's main node, in router mode and with the alias up.
void portal_arping(const char *type, void *data, unsigned int len);

// The alias "br0:pt" with the portal address, and both host names answered with it;
// nothing when no usable portal address is configured.
void portal_interface_prepare(void);
void clean_auth_email_tb(void);

// "lan.portal_ip" when it is a dotted IPv4 address (at most 15 characters): 1, with the
// address in `address`.  0 when it is unset or empty, -1 when it is set to anything else
// (the value reaches command lines, so nothing else is used); `address` is then "".
int get_portal_ip(char (&address)[16]);

// "portal.webauth.type" from 1 to 4, else WEB_AUTH_TYPE_PASSWORD.
int get_web_auth_type(void);
// PORTAL_AD_PUSH_OFF while "ad.enable" is 0, else "ad.type" from 1 to 3, else
// PORTAL_AD_PUSH_OFF.
int portal_get_ad_type(void);

// "portal.request.auth": puts the login type the configuration implies in front of the
// request and passes it on as "auth.request.auth"; while the advertisement push is off the
// request is refused at once with the notice "portal.auth.result" carrying result 2.
void portal_auth(const char *mtype, void *data, unsigned int len);
// "portal.user.kick.mac": the kernel saw the client (payload: its IPv4 address) go; it is
// reported off line on "auth.user.offline".
void del_online_by_kernel(const char *type, void *data, unsigned int len);

// Parses a redirect entry text "<port>;<interface>;<url>" (port 0 to 65535, interface of
// 1 to 29 characters, URL of 1 to 63, both ending at the next ";") into `entry`, whose
// `ip` is left null.  1 on success; 0, with `entry` zeroed, for any other text.
int parse_rd_entry(const char *text, portal_rd_info_t *entry);

// The login type for a push type and a web authentication type; null when the push is
// off (the request is refused).
const char *portal_login_type(int ad_type, int web_auth_type);
