#include "sentrad/json.h"

#include <stdio.h>
#include <time.h>

#include "platform/log.h"

namespace {

constexpr const char *TRACE_MODULE = "json";
constexpr const char *OUT_OF_MEMORY = "[PTRACE_JSON: out of memory]";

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
    if (get_dbg_level(TRACE_MODULE) <= PROD_DBG_ERROR)
        return;
    std::unique_ptr<char, json_text_free> text(cJSON_Print(document));
    time_t now = time(nullptr);
    struct tm tm = {};
    localtime_r(&now, &tm);
    const char *pname = get_self_pname();
    fprintf(stdout,
            "\033[0m[%02d-%02d %02d:%02d:%02d] \033[0m"
            "\033[1;%d;%dm%04d %-20.20s: [%s] >>>> [%s] %s <<<<\n\033[0m",
            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 40, 35, line, function ? function : "",
            pname ? pname : "", TRACE_MODULE, text ? text.get() : OUT_OF_MEMORY);
    fflush(stdout);
}
