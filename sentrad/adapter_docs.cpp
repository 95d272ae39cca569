/*
 * Builds the JSON documents for the kernel portal module, each as an owning pointer that is null
 * when a step fails. The white-list and redirect builders also hand out a borrowed pointer to the
 * document's inner array, which the caller fills before the document is freed; add_rd_entry fills
 * the redirect one.
 */
#include "sentrad/adapter_docs.h"

#include <string.h>

#include <string>

namespace {

// A text of a fixed-size field, read no further than the field.
std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

} // namespace

// For a type "X" the result is {"Type":["X"],"X":[]}, and `entries` points at the empty array. It
// is set only on success.
json_ptr new_white_doc(const char *type, cJSON **entries)
{
    json_ptr doc(cJSON_CreateObject());
    json_ptr types(cJSON_CreateArray());
    json_ptr list(cJSON_CreateArray());
    if (!doc || !types || !list)
        return nullptr;
    if (!cJSON_AddItemToObject(doc.get(), "Type", types.get()))
        return nullptr;
    // Released only after the add succeeded: from here the document frees the array, and a second
    // owner would free it twice.
    cJSON *types_item = types.release();
    if (!cJSON_AddItemToObject(doc.get(), type, list.get()))
        return nullptr;
    cJSON *list_item = list.release();
    if (!cJSON_AddStringToArray(types_item, type))
        return nullptr;
    *entries = list_item;
    return doc;
}

json_ptr new_user_doc(const char *ip, bool temp)
{
    json_ptr doc(cJSON_CreateObject());
    // A null address gives no document, as a failed allocation does.
    if (!doc || !ip || !cJSON_AddStringToObject(doc.get(), "Ip", ip) || !cJSON_AddBoolToObject(doc.get(), "Temp", temp))
        return nullptr;
    return doc;
}

json_ptr new_timers_doc(int online_time, int aging_time)
{
    json_ptr doc(cJSON_CreateObject());
    if (!doc || !cJSON_AddNumberToObject(doc.get(), "ExpireTime", online_time) ||
        !cJSON_AddNumberToObject(doc.get(), "AgingTime", aging_time))
        return nullptr;
    return doc;
}

json_ptr new_rd_doc(cJSON **entries)
{
    json_ptr doc(cJSON_CreateObject());
    json_ptr list(cJSON_CreateArray());
    if (!doc || !list || !cJSON_AddItemToObject(doc.get(), "InterfaceAuthInfo", list.get()))
        return nullptr;
    *entries = list.release();
    return doc;
}

// On failure the entry is freed here and `entries` gains nothing, so the caller's document stays
// usable.
bool add_rd_entry(cJSON *entries, const portal_rd_info_t &info)
{
    json_ptr entry(cJSON_CreateObject());
    cJSON *e = entry.get();
    // The fixed-size fields go through field_text because they may fill their arrays without a
    // terminator; a null address is sent as an empty text.
    if (!e || !cJSON_AddNumberToObject(e, "RedirectPort", info.redirectPort) ||
        !cJSON_AddStringToObject(e, "Interface", field_text(info.ifname, sizeof info.ifname).c_str()) ||
        !cJSON_AddStringToObject(e, "Ip", info.ip ? info.ip : "") ||
        !cJSON_AddStringToObject(e, "Url", field_text(info.url, sizeof info.url).c_str()) ||
        !cJSON_AddItemToArray(entries, e))
        return false;
    (void)entry.release(); // the array owns it now
    return true;
}
