#include "sentrad/sms_gateway.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "platform/cfg.h"
#include "platform/log.h"
#include "platform/util.h"
#include "tables/readers.h"

namespace {

constexpr size_t URL_MAX = 256;      // a URL template holds at most 255 characters
constexpr size_t LOGGED_LINE_MAX = 128;
constexpr size_t LOGGED_BODY_MAX = 256;

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

// A provider with a fixed gateway: where it is, which two settings identify us, and the
// URL around the host and the two encoded values.
struct gateway_t {
    const char *host_key;
    const char *default_host;
    const char *id_key;
    const char *secret_key;
    const char *scheme;     // before the host
    const char *before_id;  // from the host to the id
    const char *before_secret; // from the id to the secret
    const char *tail;       // after the secret
};

// The JXT gateway has no public default host: a device must be provisioned with one.  The
// placeholder never resolves (".invalid"), so an unset host shows as a failed lookup.
const gateway_t jxt_gateway = {
    "portal.sms.jxt_host", "jxt-gateway.invalid", "portal.sms.username", "portal.sms.password",
    "http://", ":8009/sys_port/gateway/index.asp?id=", "&pwd=", "&to=$$PHONENUM$$&content=$$MSG$$"};

const gateway_t nexmo_gateway = {
    "portal.sms.nexmo_host", "rest.nexmo.com", "portal.sms.api_key", "portal.sms.api_secret",
    "https://", "/sms/json?type=unicode&api_key=", "&api_secret=", "&to=$$PHONENUM$$&from=X&text=$$MSG$$"};

// A host name or IPv4 address: letters, digits, "-" and ".", nothing that could make the
// text anything but the URL's host (no port, user, path or query).
bool is_host_name(const char *host)
{
    if (!host[0])
        return false;
    for (const char *p = host; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    }
    return true;
}

// The percent-encoded value, or the value itself when encoding fails.
struct encoded_t {
    text_ptr owned;
    const char *text;
    explicit encoded_t(const char *value) : owned(url_encode(value)), text(owned ? owned.get() : value) {}
};

char *fixed_gateway_url(const gateway_t &gw)
{
    char host[URL_MAX] = {0};
    GetValue(gw.host_key, host);
    if (!host[0])
        snprintf(host, sizeof(host), "%s", gw.default_host);
    if (!is_host_name(host)) {
        PROD_ERR("sentrad", "invalid sms gateway host in %s", gw.host_key);
        return nullptr;
    }

    char id[64] = {0}, secret[64] = {0};
    GetValue(gw.id_key, id);
    GetValue(gw.secret_key, secret);
    if (!id[0] || !secret[0])
        return nullptr;
    encoded_t id_enc(id), secret_enc(secret);

    char url[URL_MAX];
    int n = snprintf(url, sizeof(url), "%s%s%s%s%s%s%s", gw.scheme, host, gw.before_id, id_enc.text, gw.before_secret,
                     secret_enc.text, gw.tail);
    if (n < 0 || (size_t)n >= sizeof(url)) {
        // A cut template would lose the message or the number.
        PROD_ERR("sentrad", "sms api url is too long");
        return nullptr;
    }
    return strdup(url);
}

// The first line of an answer, for the log: an answer's header lines and body may carry
// what does not belong there.
int status_line_length(const char *rsp)
{
    const char *eol = strstr(rsp, "\r\n");
    size_t n = eol ? (size_t)(eol - rsp) : strlen(rsp);
    return (int)(n < LOGGED_LINE_MAX ? n : LOGGED_LINE_MAX);
}

// "HTTP/<version> 200 OK" followed by a line end, at the start of the answer.
bool is_200_ok(const char *rsp)
{
    static const char tail[] = " 200 OK\r\n";
    const size_t tail_len = sizeof(tail) - 1;
    if (strncmp(rsp, "HTTP/", 5) != 0)
        return false;
    const char *eol = strstr(rsp, "\r\n");
    if (!eol || (size_t)(eol + 2 - rsp) < 5 + tail_len)
        return false;
    return memcmp(eol + 2 - tail_len, tail, tail_len) == 0;
}

} // namespace

char *get_api_url(void)
{
    switch (get_sms_provider()) {
    case SMS_PROVIDER_JXT:
        return fixed_gateway_url(jxt_gateway);
    case SMS_PROVIDER_NEXMO:
        return fixed_gateway_url(nexmo_gateway);
    default: {
        // One character more than a template may have, so that a longer one is refused
        // rather than used cut.
        char url[URL_MAX + 1] = {0};
        GetValue("portal.sms.api_url", url);
        if (strlen(url) >= URL_MAX) {
            PROD_ERR("sentrad", "sms api url is too long");
            return nullptr;
        }
        return url[0] ? strdup(url) : nullptr;
    }
    }
}

char *gen_sms_url(const char *phone_num, const char *content)
{
    text_ptr api_url(get_api_url());
    if (!api_url)
        return nullptr;
    text_ptr phone(url_encode(phone_num));
    if (!phone)
        return nullptr;
    text_ptr with_phone(str_replace(api_url.get(), "$$PHONENUM$$", phone.get()));
    if (!with_phone)
        return nullptr;
    return str_replace(with_phone.get(), "$$MSG$$", content);
}

int check_sms_rsp(const char *rsp)
{
    char buf[32] = {0};
    const char *fail_feature = get_fail_feature(buf, sizeof(buf));
    if (!fail_feature)
        return SMS_FAILED;
    if (!rsp)
        return SMS_TIMEOUT;
    if (!is_200_ok(rsp)) {
        PROD_ERR("sentrad", "not 200: %.*s", status_line_length(rsp), rsp);
        return SMS_TIMEOUT;
    }
    const char *head_end = strstr(rsp, "\r\n\r\n");
    if (!head_end || !head_end[4]) {
        PROD_ERR("sentrad", "no content: %.*s", status_line_length(rsp), rsp);
        return SMS_FAILED;
    }
    const char *body = head_end + 4;
    if (strstr(body, fail_feature)) {
        PROD_DBG("sentrad", "fail: %.*s", (int)LOGGED_BODY_MAX, body);
        return SMS_FAILED;
    }
    return SMS_SUCCESS;
}

const char *get_fail_feature(char *buf, size_t size)
{
    if (!buf || size == 0)
        return nullptr;
    buf[0] = '\0';
    switch (get_sms_provider()) {
    case SMS_PROVIDER_JXT:
        snprintf(buf, size, "%s", "-");
        break;
    case SMS_PROVIDER_NEXMO:
        snprintf(buf, size, "%s", "\"error-text\":");
        break;
    default:
        GetValue_n("portal.sms.fail_feature", buf, size < 32 ? size : 32);
        break;
    }
    if (!buf[0]) {
        PROD_ERR("sentrad", "fail_feature is null");
        return nullptr;
    }
    return buf;
}
