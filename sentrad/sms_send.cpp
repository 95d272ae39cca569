#include "sentrad/sms_send.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "platform/https.h"
#include "platform/log.h"
#include "platform/util.h"
#include "sentrad/notify.h"
#include "sentrad/sms_code.h"
#include "sentrad/sms_gateway.h"

namespace {

constexpr int SENDER_THREADS = 4;
constexpr size_t REQUEST_MAX = 1024; // a request as a sender thread takes it, with its zero

int thread_num; // sender threads started so far; only the bus thread touches it

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

// The fields of one request: "%99[^~]~%16[^~]~%255s".
struct sms_request_t {
    char extra_info[100];
    char phone_num[17];
    char test_content_hex[256];
};

// The SMS text: the test text of a test send, else the configured template.
char *make_content(const char *code, const char *test_content_hex)
{
    if (!test_content_hex[0])
        return gen_sms_content(code, nullptr);
    char text[256];
    if (hex_to_str(test_content_hex, text, sizeof(text)) < 0)
        return nullptr;
    return gen_sms_content(code, text);
}

// Length of the URL before its query: the query carries the credentials and the code.
int loggable_length(const char *url)
{
    const char *query = strchr(url, '?');
    return (int)(query ? (size_t)(query - url) : strlen(url));
}

int call_gateway(const char *url)
{
    PROD_DBG("sentrad", "url = %.*s", loggable_length(url), url);
    text_ptr rsp(https_post(url));
    if (!rsp) {
        PROD_ERR("sentrad", "Failed to req/rsp for url `%.*s`", loggable_length(url), url);
        return SMS_TIMEOUT;
    }
    return check_sms_rsp(rsp.get());
}

// Reads the fields of a request; false when fewer than two were read.
bool parse_request(const char *info, sms_request_t *req)
{
    return sscanf(info, "%99[^~]~%16[^~]~%255s", req->extra_info, req->phone_num, req->test_content_hex) >= 2;
}

int handle_request(const char *info, sms_request_t *req)
{
    if (!info) {
        PROD_ERR("sentrad", "null info");
        return SMS_FAILED;
    }
    if (!parse_request(info, req)) {
        PROD_ERR("sentrad", "Invalid info `%s`", info);
        return SMS_FAILED;
    }
    bool test_send = req->test_content_hex[0] != '\0';
    if (!test_send && !check_interval(req->phone_num)) {
        PROD_DBG("sentrad", "Too soon: %s", req->phone_num);
        return SMS_SUCCESS;
    }

    char code[5] = {0};
    if (!gen_rand_code(code))
        return SMS_FAILED;
    text_ptr content(make_content(code, req->test_content_hex));
    if (!content) {
        PROD_ERR("sentrad", "Failed to generate sms content for tel.%s", req->phone_num);
        return SMS_FAILED;
    }
    text_ptr url(gen_sms_url(req->phone_num, content.get()));
    content.reset();
    if (!url) {
        PROD_ERR("sentrad", "Failed to generate sms url for tel.%s", req->phone_num);
        return SMS_FAILED;
    }
    int result = call_gateway(url.get());
    if (result == SMS_SUCCESS && !save_code(req->phone_num, code))
        result = SMS_FAILED;
    return result;
}

void notify_result(const sms_request_t &req, int result)
{
    send_local_msg("auth.sms.result", "%s~%d~%s", notice_field(req.phone_num).c_str(), result,
                   notice_field(req.extra_info).c_str());
}

} // namespace

void async_send_sms(const char *type, void *data, unsigned int len)
{
    for (int i = 0; i < SENDER_THREADS && thread_num < SENDER_THREADS; i++) {
        if (start_thread(thread_body, reinterpret_cast<void *>((intptr_t)thread_num)) < 0) {
            PROD_ERR("sentrad", "Failed(%d) to to create thread, %s.", errno, strerror(errno));
            continue;
        }
        thread_num++;
    }

    // Cut here to what a sender thread takes, so the queue always holds a terminated text.
    char request[REQUEST_MAX];
    snprintf(request, sizeof(request), "%s", data ? static_cast<const char *>(data) : "");
    if (mq_put(MQ_PORTAL_SEND_SMS, request, strlen(request) + 1, 0))
        return;
    // A full queue: the bus thread does not wait for room, and the web server hears at
    // once that the request failed.
    PROD_ERR("sentrad", "Failed to queue sms request");
    sms_request_t req;
    memset(&req, 0, sizeof(req));
    parse_request(request, &req);
    notify_result(req, SMS_FAILED);
}

void *thread_body(void *no)
{
    const int number = (int)reinterpret_cast<intptr_t>(no);
    char buffer[REQUEST_MAX];
    memset(buffer, 0, sizeof(buffer));
    set_thread_name("sms.%d", number);
    for (;;) {
        if (!mq_get(MQ_PORTAL_SEND_SMS, buffer, sizeof(buffer), 1)) {
            sleep(1);
            continue;
        }
        buffer[sizeof(buffer) - 1] = '\0';
        PROD_DBG("sentrad", "[T.%02d] sms-request = %s", number, buffer);
        send_sms(buffer);
    }
}

void send_sms(const char *info)
{
    sms_request_t req;
    memset(&req, 0, sizeof(req));
    int result = handle_request(info, &req);
    notify_result(req, result);
}
