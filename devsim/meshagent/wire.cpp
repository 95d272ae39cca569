/*
 * Turns table messages into JSON text and back with cJSON. encode() nests the values of a row as
 * an object; decode() checks the size, then the header fields, then the rows through
 * read_change(), and the first bad row ends it with false. The bounds are checked only on the way
 * in, so a sender has to keep its messages within them. decode() fills the message as it goes, so
 * after false its contents are not to be used.
 */
#include "devsim/meshagent/wire.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <string.h>

#include <memory>

namespace meshagent {

namespace {

struct json_free {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_free>;
// Printed text comes from cJSON's allocator, so it goes back through cJSON_free rather than
// delete.
struct text_free {
    void operator()(char *t) const { cJSON_free(t); }
};

// Stamps are milliseconds; JSON numbers hold them exactly up to 2^53.
constexpr double max_stamp = 9007199254740991.0;

// Takes 1 to 64 bytes; the scan stops at the 65th, so an overlong string is not walked to its end.
bool name_ok(const cJSON *j)
{
    return cJSON_IsString(j) && j->valuestring[0] && strnlen(j->valuestring, max_name_bytes + 1) <= max_name_bytes;
}

bool read_change(const cJSON *row, change &c)
{
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(row, "key");
    const cJSON *stamp = cJSON_GetObjectItemCaseSensitive(row, "stamp");
    const cJSON *by = cJSON_GetObjectItemCaseSensitive(row, "by");
    const cJSON *removed = cJSON_GetObjectItemCaseSensitive(row, "removed");
    const cJSON *values = cJSON_GetObjectItemCaseSensitive(row, "values");
    // Range and wholeness are checked before the cast below, as converting a double outside the
    // range of uint64_t is undefined; -1 and 12.5 are both refused.
    if (!name_ok(key) || !name_ok(by) || !cJSON_IsNumber(stamp) || stamp->valuedouble < 0 ||
        stamp->valuedouble > max_stamp || stamp->valuedouble != floor(stamp->valuedouble))
        return false;
    c.key = key->valuestring;
    c.node = by->valuestring;
    c.stamp = (uint64_t)stamp->valuedouble;
    c.removed = cJSON_IsTrue(removed);
    // A removal that still carries values contradicts itself and is refused.
    if (c.removed)
        return !values;
    if (!cJSON_IsObject(values))
        return false;
    // Printing again without whitespace gives the text that table_state compares, so the sender's
    // spacing makes no difference.
    std::unique_ptr<char, text_free> text(cJSON_PrintUnformatted(values));
    if (!text)
        return false;
    c.values = text.get();
    return true;
}

} // namespace

std::string encode(const table_message &m)
{
    json_ptr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "table", m.table.c_str());
    cJSON_AddStringToObject(root.get(), "node", m.node.c_str());
    cJSON_AddBoolToObject(root.get(), "whole", m.whole);
    if (m.more)
        cJSON_AddTrueToObject(root.get(), "more");
    cJSON *rows = cJSON_AddArrayToObject(root.get(), "rows");
    for (const change &c : m.rows) {
        cJSON *row = cJSON_CreateObject();
        // Attached before it is filled, so that root frees it with the rest.
        cJSON_AddItemToArray(rows, row);
        cJSON_AddStringToObject(row, "key", c.key.c_str());
        cJSON_AddNumberToObject(row, "stamp", (double)c.stamp);
        cJSON_AddStringToObject(row, "by", c.node.c_str());
        if (c.removed)
            cJSON_AddTrueToObject(row, "removed");
        else
            cJSON_AddItemToObject(row, "values", cJSON_Parse(c.values.c_str()));
    }
    std::unique_ptr<char, text_free> text(cJSON_PrintUnformatted(root.get()));
    return text ? std::string(text.get()) : std::string();
}

bool decode(const void *payload, size_t len, table_message &m)
{
    if (!payload || len == 0 || len > max_message_bytes)
        return false;
    json_ptr root(cJSON_ParseWithLength(static_cast<const char *>(payload), len));
    // A failed parse leaves root null; the lookups then give null too, and the cJSON_IsObject test
    // below refuses the message.
    const cJSON *table = cJSON_GetObjectItemCaseSensitive(root.get(), "table");
    const cJSON *node = cJSON_GetObjectItemCaseSensitive(root.get(), "node");
    const cJSON *rows = cJSON_GetObjectItemCaseSensitive(root.get(), "rows");
    if (!cJSON_IsObject(root.get()) || !cJSON_IsString(table) || !name_ok(node) || !cJSON_IsArray(rows) ||
        (size_t)cJSON_GetArraySize(rows) > max_rows)
        return false;
    m.table = table->valuestring;
    m.node = node->valuestring;
    m.whole = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "whole"));
    m.more = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "more"));
    m.rows.clear();
    const cJSON *row;
    cJSON_ArrayForEach(row, rows)
    {
        change c;
        if (!read_change(row, c))
            return false;
        m.rows.push_back(std::move(c));
    }
    return true;
}

} // namespace meshagent
