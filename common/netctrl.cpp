/*
 * Builds the topic and text payload of one request, publishes it on the bus and then passes it to
 * the mesh. netctrl_requestf formats the fields and ends in netctrl_request, which takes the
 * topic's name part from api_module_id2name.
 */
#include "common/netctrl.h"

#include <stdarg.h>
#include <stdio.h>

#include "platform/bus.h"
#include "platform/util.h"

namespace {

const char *const module_names[NETCTRL_MODULE_NUM] = {
#define NETCTRL_NAME(name) #name,
    NETCTRL_MODULE_LIST(NETCTRL_NAME)
#undef NETCTRL_NAME
};

// Longest payload the mesh takes, in characters.
constexpr size_t MESH_PAYLOAD_MAX = 511;

} // namespace

const char *api_module_id2name(int module_id)
{
    static char number[21];
    if (module_id >= 0 && module_id < NETCTRL_MODULE_NUM)
        return module_names[module_id];
    snprintf(number, sizeof(number), "%d", module_id);
    return number;
}

void netctrl_request(int module_id, int op, const char *fields)
{
    char topic[128];
    char payload[1024] = {0};

    snprintf(topic, sizeof(topic), "api.%s", api_module_id2name(module_id));
    str_to_lower(topic);
    int n = snprintf(payload, sizeof(payload), "op=%d%s", op, fields ? fields : "");
    if (n < 0)
        return;
    // snprintf returns the length the whole text would need, so a longer payload counts as the
    // 1023 characters that were kept.
    size_t len = (size_t)n < sizeof(payload) ? (size_t)n : sizeof(payload) - 1;
    verezar_publish(topic, payload, (unsigned int)(len + 1));

    // The cut is made in the same buffer, so it must come after the bus publish, which gets the
    // longer text.
    if (len > MESH_PAYLOAD_MAX) {
        len = MESH_PAYLOAD_MAX;
        payload[len] = '\0';
    }
    mesh_sync_msg(topic, payload, (unsigned int)(len + 1));
}

void netctrl_requestf(int module_id, int op, const char *format, ...)
{
    char fields[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(fields, sizeof(fields), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    netctrl_request(module_id, op, fields);
}
