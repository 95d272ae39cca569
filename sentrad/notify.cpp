/*
 * Tells the device's web server about events by posting a URL that holds the message name and its
 * data. send_local_msg formats the data in unchanged, so notify_auth_result first passes the
 * client's text through notice_field.
 */
#include "sentrad/notify.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/https.h"
#include "platform/log.h"

namespace {

constexpr char LOCAL_MSG_URL[] = "http://127.0.0.1/goform/localMsg";

} // namespace

void send_local_msg(const char *msg, const char *data_format, ...)
{
    char url[512];
    int n = snprintf(url, sizeof(url), "%s?msg=%s&data=", LOCAL_MSG_URL, msg);
    // Keeps url + n and the remaining size in the call below inside the buffer.
    if (n < 0 || (size_t)n >= sizeof(url))
        return;
    va_list ap;
    va_start(ap, data_format);
    vsnprintf(url + n, sizeof(url) - (size_t)n, data_format, ap);
    va_end(ap);

    char *rsp = https_post(url);
    if (!rsp) {
        PROD_ERR("prod", "rsp is null");
        return;
    }
    PROD_DBG("prod", "rsp = `%s`", rsp);
    free(rsp);
}

std::string notice_field(const char *text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; p++) {
        // "a b&c" becomes "a%20b%26c". A "~" passes unchanged, and a null text gives an empty
        // field.
        if (*p > ' ' && *p <= '~' && !strchr("&#%+", *p)) {
            out += (char)*p;
        } else {
            out += '%';
            out += digits[*p >> 4];
            out += digits[*p & 0x0f];
        }
    }
    return out;
}

void notify_auth_result(int result, const char *extra_info)
{
    send_local_msg("portal.auth.result", "%d~%s", result, notice_field(extra_info).c_str());
}
