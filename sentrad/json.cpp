/*
 * Fills two gaps in cJSON, appending a string to an array and reading a string member, and prints
 * documents for the trace. The two accessors answer unusable input with null, so callers need just
 * one test.
 */
#include "sentrad/json.h"

#include <stdio.h>

#include "platform/log.h"
#include "platform/util.h"

namespace {

constexpr const char *TRACE_MODULE = "json";
constexpr const char *OUT_OF_MEMORY = "[PTRACE_JSON: out of memory]";

// cJSON_Print takes the text from cJSON's own allocator, so it has to go back through cJSON_free,
// not delete.
struct json_text_free {
    void operator()(char *text) const { cJSON_free(text); }
};

} // namespace

cJSON *cJSON_AddStringToArray(cJSON *array, const char *text)
{
    if (!cJSON_IsArray(array) || !text)
        return nullptr;
    cJSON *item = cJSON_CreateString(text);
    if (item && !cJSON_AddItemToArray(array, item)) {
        // The array owns the item only once the add succeeds; until then it would leak.
        cJSON_Delete(item);
        return nullptr;
    }
    return item;
}

const char *cJSON_GetString(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void ptrace_json(int line, const char *function, const cJSON *document)
{
    // Tested before cJSON_Print, so a silent trace costs no formatting.
    if (get_dbg_level(TRACE_MODULE) <= PROD_DBG_ERROR)
        return;
    std::unique_ptr<char, json_text_free> text(cJSON_Print(document));
    // The device's local time, from its date text: a 32-bit time_t would end in 2038.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const char *now = get_datetime_str();
    // A partial match may have set some numbers already, so all printed ones are reset and the
    // time shows as 00-00 00:00:00.
    if (!now || sscanf(now, "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        month = day = hour = minute = second = 0;
    const char *pname = get_self_pname();
    fprintf(stdout,
            "\033[0m[%02d-%02d %02d:%02d:%02d] \033[0m"
            "\033[1;%d;%dm%04d %-20.20s: [%s] >>>> [%s] %s <<<<\n\033[0m",
            month, day, hour, minute, second, 40, 35, line, function ? function : "",
            pname ? pname : "", TRACE_MODULE, text ? text.get() : OUT_OF_MEMORY);
    fflush(stdout);
}
