// The "kmsg" thread: receives the portal module's off-line events and hands each
// address to the bus as "portal.user.kick.mac" (log module "portal").
//
// Threads: `kernel_sock` belongs to the event thread alone.  `reset_flag` is set by the
// bus thread when the module is reloaded and cleared by the event thread; every access
// holds `kernel_mutex` for that single read or write.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>

#include "platform/bus.h"
#include "platform/cfg.h"
#include "platform/km_portal.h"
#include "platform/log.h"
#include "platform/util.h"
#include "sentrad/adapter.h"
#include "sentrad/json.h"

namespace {

constexpr const char *LOG_MODULE = "portal";
constexpr const char *KICK_TOPIC = "portal.user.kick.mac";
constexpr int RECEIVE_TIMEOUT_S = 10;
constexpr size_t KICK_PAYLOAD_SIZE = 1024;

int kernel_sock = -1;
int reset_flag = 0;
std::mutex kernel_mutex;

// A failure the thread retries once a second for as long as its cause lasts (the portal
// off, the module gone): its error line is written when it starts, and when the call
// works again a line says after how many failures.  Only the event thread uses these.
struct failure_streak_t {
    const char *call;
    int count;
};
failure_streak_t open_failures = {"km_portal_user_rcv_msg_init", 0};
failure_streak_t receive_failures = {"km_portal_user_rcv_msg", 0};

// True when this failure starts a streak, so its line is to be written.
bool streak_starts(failure_streak_t &streak)
{
    return streak.count++ == 0;
}

// Logged under the name of the function that retries the call.
void streak_ends(failure_streak_t &streak, const char *function)
{
    if (streak.count == 0)
        return;
    prod_debug(function, __LINE__, PROD_DBG_ERROR, LOG_MODULE, "%s works again after %d failures.", streak.call,
               streak.count);
    streak.count = 0;
}

// Publishes the address of an event, while the portal is enabled.
void kick_by_event(const cJSON *document)
{
    const char *ip = cJSON_GetString(document, "Ip");
    if (!ip || !ip[0] || !prod_cfm_get_int_val("portal.enable"))
        return;
    char payload[KICK_PAYLOAD_SIZE] = {0};
    snprintf(payload, sizeof payload, "%s", ip);
    verezar_publish(KICK_TOPIC, payload, (unsigned int)strlen(payload) + 1);
}

} // namespace

void kernel_init_portal_sock(void)
{
    if (kernel_sock >= 0) {
        PROD_DBG(LOG_MODULE, "deinit kernel_sock %d", kernel_sock);
        km_netlink_user_socket_deinit(kernel_sock);
        kernel_sock = -1;
    }
    kernel_sock = km_portal_user_rcv_msg_init();
    int err = errno;
    PROD_DBG(LOG_MODULE, "kernel_sock = %d", kernel_sock);
    if (kernel_sock < 0) {
        if (streak_starts(open_failures))
            PROD_ERR(LOG_MODULE, "Failed(%d) to km_portal_user_rcv_msg_init, %s.", err, strerror(err));
        return;
    }
    streak_ends(open_failures, __func__);
    struct timeval timeout = {};
    timeout.tv_sec = RECEIVE_TIMEOUT_S;
    timeout.tv_usec = 0;
    setsockopt(kernel_sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void kernel_set_portal_reset_flag(int flag)
{
    PROD_DBG(LOG_MODULE, "flag = %d", flag);
    std::lock_guard<std::mutex> guard(kernel_mutex);
    reset_flag = flag;
}

int get_reset_flag(void)
{
    std::lock_guard<std::mutex> guard(kernel_mutex);
    return reset_flag;
}

void *kernel_wait_portal_msg(void *arg)
{
    set_thread_name("kmsg");
    kernel_init_portal_sock();
    json_ptr document;
    for (;;) {
        document.reset(cJSON_CreateObject());
        if (!document) {
            PROD_ERR(LOG_MODULE, "Failed to create json");
            sleep(1);
            continue;
        }
        PROD_DBG(LOG_MODULE, "wait kernel_sock = %d", kernel_sock);
        // Until an event arrives; after a failed receive the socket is reopened when
        // there is none, it went bad, or a reset was asked for.
        while (km_portal_user_rcv_msg(kernel_sock, document.get()) != 0) {
            int err = errno;
            if (err == EAGAIN) {
                streak_ends(receive_failures, __func__); // the socket works: nothing came
                if (get_dbg_level(LOG_MODULE) > PROD_DBG_DEBUG)
                    prod_debug(__func__, __LINE__, PROD_DBG_INFO, LOG_MODULE, "km_portal_user_rcv_msg timeout (EAGAIN)");
            } else if (streak_starts(receive_failures)) {
                PROD_ERR(LOG_MODULE, "Failed(%d) to km_portal_user_rcv_msg, %s.", err, strerror(err));
            }
            if (kernel_sock < 0 || err == EBADF || get_reset_flag()) {
                kernel_set_portal_reset_flag(0);
                kernel_init_portal_sock();
            }
            sleep(1);
        }
        streak_ends(receive_failures, __func__);
        PTRACE_JSON(__func__, document.get());
        kick_by_event(document.get());
    }
    return nullptr;
}
