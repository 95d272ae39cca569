// The module's portal switches, timers and per-interface redirect entries (log module
// "portal").
#include "platform/km_portal.h"
#include "platform/log.h"
#include "sentrad/adapter.h"
#include "sentrad/adapter_docs.h"

namespace {

constexpr const char *LOG_MODULE = "portal";

} // namespace

void kernel_enable_portal(int enable)
{
    // Turning the portal on or off takes two module switches: the portal itself and its access
    // point login.
    PROD_DBG(LOG_MODULE, "set portal enable=%d", enable);
    // Both switches are always thrown, even when the first one is refused.
    int portal = enable ? km_portal_enable() : km_portal_disable();
    int ap = enable ? km_portal_accesspoint_auth_enable() : km_portal_accesspoint_auth_disable();
    if (portal != 0 || ap != 0)
        PROD_ERR(LOG_MODULE, "Failed to %s portal @ kernel!", enable ? "enable" : "disable");
}

void kernel_set_portal_global_cfg(int online_time, int aging_time)
{
    // One document carries both times and serves both calls below. A refused expire time is logged
    // and the aging time is still sent.
    json_ptr doc = new_timers_doc(online_time, aging_time);
    if (!doc) {
        PROD_ERR(LOG_MODULE, "Failed to create json");
        return;
    }
    PTRACE_JSON(__func__, doc.get());
    if (km_portal_set_expire_time(doc.get()) != 0)
        PROD_ERR(LOG_MODULE, "km_portal_set_expire_time failed!");
    if (km_portal_set_aging_time(doc.get()) != 0)
        PROD_ERR(LOG_MODULE, "km_portal_set_aging_time failed!");
}

void kernel_set_portal_rd_cfg(const portal_rd_info_t *info, int num)
{
    // Points into doc, which owns the array, so it is not freed on its own.
    cJSON *entries = nullptr;
    // Built before the clear, so that a failed allocation here leaves the module's old entries in
    // place.
    json_ptr doc = new_rd_doc(&entries);
    if (!doc) {
        PROD_ERR(LOG_MODULE, "Failed to create json");
        return;
    }
    if (km_portal_clear_interface_auth_info() != 0)
        PROD_ERR(LOG_MODULE, "km_portal_clear_interface_auth_info failed!");
    // With a null info or a num of 0 nothing is added, and the call just empties the module's
    // list.
    for (int i = 0; info && i < num; i++) {
        if (!add_rd_entry(entries, info[i])) {
            PROD_ERR(LOG_MODULE, "Failed to create json");
            // Entries already sent stay in the module; this one and those after it are not sent.
            break;
        }
        PTRACE_JSON(__func__, doc.get());
        if (km_portal_add_interface_auth_info(doc.get()) != 0)
            PROD_ERR(LOG_MODULE, "km_portal_add_interface_auth_info failed!");
        // Without this the second add would carry entries 0 and 1, and the third 0, 1 and 2.
        cJSON_DeleteItemFromArray(entries, 0);
    }
}
