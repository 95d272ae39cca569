// Portal logins and the kernel's off-line events, handed on to the authentication core.
#include <stdio.h>
#include <string.h>

#include "platform/bus.h"
#include "platform/log.h"
#include "sentrad/notify.h"
#include "sentrad/payload_text.h"
#include "sentrad/portal.h"
#include "tables/auth_info.h"
#include "tables/readers.h"

namespace {

constexpr const char *LOG_MODULE = "portal";
constexpr size_t PAYLOAD_SIZE = 1024;
constexpr int ANY_WEB_AUTH = -1;

struct login_type_t {
    int ad_type;
    int web_auth_type; // ANY_WEB_AUTH: whatever it is
    const char *login_type;
};

// Which login the portal page's request is, by advertisement push and web authentication.
// No row for the push being off: such a request is refused.
const login_type_t login_types[] = {
    {PORTAL_AD_PUSH_TYPE_CLOUD, ANY_WEB_AUTH, "cloud"},
    {PORTAL_AD_PUSH_TYPE_ZELNET, ANY_WEB_AUTH, "zelnet"},
    {PORTAL_AD_PUSH_TYPE_LOCAL, WEB_AUTH_TYPE_NO_PASSWORD, "onekey"},
    {PORTAL_AD_PUSH_TYPE_LOCAL, WEB_AUTH_TYPE_SMS, "sms"},
    {PORTAL_AD_PUSH_TYPE_LOCAL, WEB_AUTH_TYPE_EMAIL, "email"},
    {PORTAL_AD_PUSH_TYPE_LOCAL, WEB_AUTH_TYPE_PASSWORD, "Web"},
};

void publish_text(const char *topic, const char *text)
{
    verezar_publish(topic, text, (unsigned int)strlen(text) + 1);
}

} // namespace

const char *portal_login_type(int ad_type, int web_auth_type)
{
    for (const login_type_t &row : login_types)
        if (row.ad_type == ad_type && (row.web_auth_type == ANY_WEB_AUTH || row.web_auth_type == web_auth_type))
            return row.login_type;
    return nullptr;
}

void portal_auth(const char *mtype, void *data, unsigned int len)
{
    const char *request = data ? static_cast<const char *>(data) : "";
    char extra_info[100] = {0};
    const char *login_type = portal_login_type(portal_get_ad_type(), get_web_auth_type());
    if (login_type) {
        char payload[PAYLOAD_SIZE] = {0};
        snprintf(payload, sizeof payload, "%s~%s", login_type, request);
        publish_text("auth.request.auth", payload);
        return;
    }
    // Refused: the web server hears so at once, with the request's extra information
    // (empty when a field before it is empty or missing).
    sscanf(request, "%*[^~]~%*[^~]~%*[^~]~%*[^~]~%99[^~]", extra_info);
    notify_auth_result(AUTH_RES_INTERNEL, extra_info);
}

void del_online_by_kernel(const char *type, void *data, unsigned int len)
{
    const char *ip = data ? static_cast<const char *>(data) : "";
    // Only an address goes on into the log-off report (the kernel's events carry one).
    if (!ip_text_valid(ip))
        return;
    PROD_DBG(LOG_MODULE, "kernel offline ip: %s", ip);
    char payload[PAYLOAD_SIZE] = {0};
    snprintf(payload, sizeof payload, "portal~XXX~XXX~%s", ip);
    publish_text("auth.user.offline", payload);
}
