// HTTP(S) client of the host platform, on libcurl.
//
// https_post() makes one POST with an empty body and hands back the whole answer (status
// line, header lines, empty line, body) as one malloc'd text.  Each thread keeps its own
// CURL handle for its lifetime, so repeated calls to the same server reuse the connection
// and the TLS session.
//
// Settings (configuration store, read at every call):
//   "https.ca_file"             device path of a PEM file of trusted CA certificates;
//                               unset: the system trust store
//   "https.connect_timeout_ms"  connection time-out, default 3000
//   "https.timeout_ms"          time-out of the whole exchange, default 10000
// Certificates and host names of https:// servers are always verified.

#include "platform/https.h"

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/log.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

constexpr long kDefaultConnectTimeoutMs = 3000;
constexpr long kDefaultTimeoutMs = 10000;
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

bool global_init()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK &&
             OPENSSL_init_ssl(0, nullptr) == 1;
    });
    return ok;
}

CURL *thread_handle()
{
    thread_local CurlPtr handle;
    if (!handle)
        handle.reset(curl_easy_init());
    return handle.get();
}

// The answer as it arrives: headers first (the header callback also gets the status line
// and the empty line), then the body.
struct Answer {
    std::string text;
    bool too_long = false;
};

size_t append(char *data, size_t size, size_t count, void *user)
{
    Answer *answer = static_cast<Answer *>(user);
    size_t bytes = size * count;
    if (bytes > kMaxAnswerBytes - answer->text.size()) {
        answer->too_long = true;
        return 0; // makes curl abort the transfer
    }
    answer->text.append(data, bytes);
    return bytes;
}

long setting_ms(const char *key, long fallback)
{
    int value = prod_cfm_get_int_val(key);
    return value > 0 ? value : fallback;
}

// The URL without its query, for the log (the query can carry credentials and codes).
std::string loggable(const char *url)
{
    const char *query = strchr(url, '?');
    return query ? std::string(url, (size_t)(query - url)) : std::string(url);
}

bool configure(CURL *curl, const char *url, Answer *answer, const std::string &ca_file)
{
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, url) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK && // the device has no proxy
              // HTTP/1.1 also over TLS: callers read the reason phrase of the status line
              // ("200 OK"), which HTTP/2 does not have.
              curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                               setting_ms("https.connect_timeout_ms", kDefaultConnectTimeoutMs)) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                               setting_ms("https.timeout_ms", kDefaultTimeoutMs)) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HEADERDATA, answer) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer) == CURLE_OK;
    if (ok && !ca_file.empty())
        ok = curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK;
    return ok;
}

} // namespace

extern "C" int https_init(void) { return global_init() ? 1 : 0; }

extern "C" char *https_post(const char *url)
{
    if (!url || !global_init())
        return nullptr;
    CURL *curl = thread_handle();
    if (!curl)
        return nullptr;
    // A reset drops the options of the last call but keeps its live connections.
    curl_easy_reset(curl);

    std::string ca_file;
    char ca_setting[256];
    if (GetValue("https.ca_file", ca_setting) && ca_setting[0])
        ca_file = dev_path(ca_setting);

    Answer answer;
    if (!configure(curl, url, &answer, ca_file)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "https", "cannot set up POST to %s",
                   loggable(url).c_str());
        return nullptr;
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "https", "POST to %s failed: %s",
                   loggable(url).c_str(),
                   answer.too_long ? "answer too long" : curl_easy_strerror(rc));
        return nullptr;
    }
    return strdup(answer.text.c_str());
}
