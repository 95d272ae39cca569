// The module's white lists: IP and MAC addresses (log module "sentrad") and URLs
// ("portal").  Each push replaces one list: a clear, then one add per entry, each add
// carrying that single entry.
#include "platform/km_portal.h"
#include "platform/log.h"
#include "sentrad/adapter.h"
#include "sentrad/adapter_docs.h"

namespace {

// The type inside doc picks the list, both for the clear and for each add. The function and module
// arguments make the log lines carry the public caller's name and log module.
void upd_portal_white(const char *function, const char *module, const char *type, bool trace_clear,
                      const char *const *list, int num)
{
    cJSON *entries = nullptr;
    json_ptr doc = new_white_doc(type, &entries);
    if (!doc) {
        prod_debug(function, __LINE__, PROD_DBG_ERROR, module, "Failed to create json");
        return;
    }
    // Set for the IP and MAC lists; for URLs just the adds are traced.
    if (trace_clear)
        PTRACE_JSON(function, doc.get());
    // The array is still empty, so the clear carries the type alone. When it fails, the adds below
    // are sent all the same.
    if (km_portal_clear_white_list(doc.get()) != 0)
        prod_debug(function, __LINE__, PROD_DBG_ERROR, module, "km_portal_clear_white_list failed!");
    // Stopping after the clear means that pushing an empty or null list empties the module's list.
    if (num <= 0 || !list)
        return;
    if (get_dbg_level(module) > PROD_DBG_ERROR)
        prod_debug(function, __LINE__, PROD_DBG_DEBUG, module, "update white (num=%d)", num);
    for (int i = 0; i < num; i++) {
        if (!cJSON_AddStringToArray(entries, list[i])) {
            prod_debug(function, __LINE__, PROD_DBG_ERROR, module, "Failed to create json");
            // Nothing was appended, so the delete below must be skipped too; the next entry again
            // starts with an empty array.
            continue;
        }
        PTRACE_JSON(function, doc.get());
        if (km_portal_add_white_list(doc.get()) != 0)
            prod_debug(function, __LINE__, PROD_DBG_ERROR, module, "km_portal_add_white_list failed!");
        // For the list A, B the module gets [A] and then [B], not [A, B].
        cJSON_DeleteItemFromArray(entries, 0);
    }
}

void kernel_upd_portal_white_ip(const char *const *ips, int num)
{
    upd_portal_white(__func__, "sentrad", "Ip", true, ips, num);
}

void kernel_upd_portal_white_mac(const char *const *macs, int num)
{
    upd_portal_white(__func__, "sentrad", "Mac", true, macs, num);
}

} // namespace

void kernel_upd_white_ip(const char *const *ips, int num) { kernel_upd_portal_white_ip(ips, num); }

void kernel_upd_white_mac(const char *const *macs, int num) { kernel_upd_portal_white_mac(macs, num); }

void kernel_upd_portal_white_url(const char *const *urls, int num)
{
    upd_portal_white(__func__, "portal", "Url", false, urls, num);
}
