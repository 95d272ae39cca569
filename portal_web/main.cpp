// The portal's web server of the device.
//
//   portal_web
//
// Serves the guests on the portal address ("lan.portal_ip", again at every
// "portal.restart") port 80 and, over HTTPS, port 8443 (the captive-portal API as DHCP
// option 114 names it, and the pages), and takes the daemons' local notices on
// 127.0.0.1:80; the pages are the files of /webroot/portal, and every notice's request
// target is recorded as one line in /var/log/webstub.log.  Logins
// and SMS code requests go on the bus.  Runs until it is killed.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <microhttpd.h>

#include <chrono>

#include "platform/bus.h"
#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/host/https_cert.h"
#include "portal_web/captive.h"
#include "platform/host/neighbours.h"
#include "portal_web/server.h"

namespace {

constexpr uint16_t HTTP_PORT = 80;
// The captive-portal API and the pages over HTTPS (RFC 8908), for the first portal host
// name, with a certificate of the device's CA (or a venue's own put in its place).
constexpr uint16_t HTTPS_PORT = 8443;
constexpr const char *API_CERT = "/etc/ssl/portal_web.crt";
constexpr const char *API_KEY = "/etc/ssl/portal_web.key";
constexpr const char *LAN_DEVICE = "br0";

portal_web::settings_t read_settings()
{
    portal_web::settings_t s;
    s.portal_on = prod_cfm_get_int_val("portal.enable") != 0;
    s.web_auth_type = prod_cfm_get_int_val("portal.webauth.type");
    char ip[16] = "";
    in_addr parsed{};
    if (GetValue("lan.portal_ip", ip) && inet_pton(AF_INET, ip, &parsed) == 1)
        s.portal_ip = ip;
    return s;
}

bool publish_text(const char *topic, const std::string &text)
{
    return verezar_publish(topic, text.c_str(), (unsigned int)text.size() + 1) == 0;
}

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The guests' listener follows the portal address: sentrad re-reads it at every
// "portal.restart", and so does this server (the bus handler's C form carries no
// context, hence the pointer).
struct portal_listener_t {
    portal_web::server *web = nullptr;
    std::string ip;
    bool https = false;
};
portal_listener_t *g_portal_listener = nullptr;

void follow_portal_address(const char *topic, void *data, unsigned int len)
{
    std::string ip = read_settings().portal_ip;
    if (!g_portal_listener || ip == g_portal_listener->ip)
        return;
    std::string why;
    int fd = ip.empty() ? -1 : portal_web::listen_socket(ip, HTTP_PORT, true, &why), api_fd = -1;
    if (fd >= 0 && g_portal_listener->https) {
        api_fd = portal_web::listen_socket(ip, HTTPS_PORT, true, &why);
        if (api_fd < 0) {
            close(fd);
            fd = -1;
        }
    }
    if ((!ip.empty() && fd < 0) || !g_portal_listener->web->move_portal(fd, &why, api_fd)) {
        fprintf(stderr, "portal_web: guests stay on %s:%u: %s\n", g_portal_listener->ip.c_str(), (unsigned)HTTP_PORT,
                why.c_str());
        return;
    }
    g_portal_listener->ip = ip;
    fprintf(stderr, "portal_web: guests now on %s:%u\n", ip.empty() ? "(no portal address)" : ip.c_str(),
            (unsigned)HTTP_PORT);
}

// Every guest's connection is a descriptor: take all the system allows.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    portal_web::server_config_t config;
    config.web_folder = dev_path("/webroot/portal");
    config.notice_log = dev_path("/var/log/webstub.log");
    config.portal_hosts = {PORTAL_HOST_1, PORTAL_HOST_2};
    portal_web::server_env_t env;
    env.settings = read_settings;
    env.mac_of = [](const std::string &ip) { return host::neighbour_mac(ip, LAN_DEVICE); };
    env.publish = publish_text;
    env.captive = portal_web::captive_state_of;
    env.clock = steady_ms;

    bool https = MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES &&
                 https_host::issued_pair(API_CERT, API_KEY, config.portal_hosts, &config.api_cert_pem,
                                         &config.api_key_pem);
    if (https) {
        config.api_host = PORTAL_HOST_1;
        config.api_port = HTTPS_PORT;
    } else {
        fprintf(stderr, "portal_web: no HTTPS (no TLS in libmicrohttpd or no certificate in %s)\n", API_CERT);
    }

    std::string why;
    int notice_fd = portal_web::listen_socket("127.0.0.1", HTTP_PORT, false, &why);
    if (notice_fd < 0) {
        fprintf(stderr, "portal_web: %s\n", why.c_str());
        return 1;
    }
    std::string portal_ip = read_settings().portal_ip;
    int portal_fd = -1, api_fd = -1;
    if (!portal_ip.empty()) {
        portal_fd = portal_web::listen_socket(portal_ip, HTTP_PORT, true, &why);
        if (portal_fd >= 0 && https)
            api_fd = portal_web::listen_socket(portal_ip, HTTPS_PORT, true, &why);
        if (portal_fd < 0 || (https && api_fd < 0)) {
            fprintf(stderr, "portal_web: %s\n", why.c_str());
            return 1;
        }
    }
    portal_web::server web(config, env);
    if (!web.start(notice_fd, portal_fd, &why, api_fd)) {
        fprintf(stderr, "portal_web: %s\n", why.c_str());
        return 1;
    }
    fprintf(stderr, "portal_web: listening on 127.0.0.1:%u (notices)", (unsigned)HTTP_PORT);
    if (portal_fd >= 0)
        fprintf(stderr, " and %s:%u (guests)", portal_ip.c_str(), (unsigned)HTTP_PORT);
    if (api_fd >= 0)
        fprintf(stderr, ", https://%s:%u (guests, as %s)", portal_ip.c_str(), (unsigned)HTTPS_PORT, PORTAL_HOST_1);
    else
        fprintf(stderr, "; no portal address configured, no guests served");
    fprintf(stderr, "; pages from %s, notices recorded in %s\n", config.web_folder.c_str(), config.notice_log.c_str());
    portal_listener_t listener{&web, portal_ip, https};
    g_portal_listener = &listener;
    verezar_subscribe("portal.restart", follow_portal_address);
    // The bus thread hands what the listeners publish to the broker.
    return verezar_run();
}
