// cJSON helpers of sentrad: the owner of a document, two small accessors the library
// lacks, and the JSON trace.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

struct json_deleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Appends `text` to `array` as a new string item; the item, or null when it could not be
// made (nothing appended).
cJSON *cJSON_AddStringToArray(cJSON *array, const char *text);
// The text of the string member `key` of `object`, or null when it is absent or not a
// string.
const char *cJSON_GetString(const cJSON *object, const char *key);

// The JSON trace: while the log module "json" is above level 2, prints `document` in
// cJSON's formatted form to standard output with the time, the trace point (`line`,
// `function`) and the program's name.  Nothing else depends on it.
void ptrace_json(int line, const char *function, const cJSON *document);
#define PTRACE_JSON(function, document) ptrace_json(__LINE__, function, document)
