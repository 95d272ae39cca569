// Authorised users of the module: authorise and withdraw (log module "sentrad"), the
// temporary pass ("portal"), and withdrawing every one.
#include "platform/km_portal.h"
#include "platform/log.h"
#include "sentrad/adapter.h"
#include "sentrad/adapter_docs.h"

namespace {

enum class user_call { add, del };

// 0 when the module did what was asked, else -1.
int set_portal_user(const char *function, const char *module, const char *ip, bool temp, user_call call)
{
    json_ptr doc = new_user_doc(ip, temp);
    if (!doc) {
        // prod_debug is called directly with the caller's name, because PROD_ERR takes no function
        // name and this helper serves several.
        prod_debug(function, __LINE__, PROD_DBG_ERROR, module, "Failed to create json");
        return -1;
    }
    if (get_dbg_level(module) > PROD_DBG_ERROR)
        prod_debug(function, __LINE__, PROD_DBG_DEBUG, module, "%s", ip);
    PTRACE_JSON(function, doc.get());
    // A refusal must come back as -1: decide_auth in auth.cpp then takes the user's online row out
    // again and refuses the login.
    if (call == user_call::add) {
        if (km_portal_add_auth_user(doc.get()) != 0) {
            prod_debug(function, __LINE__, PROD_DBG_ERROR, module, "km_portal_add_auth_user failed!");
            return -1;
        }
    } else if (km_portal_del_auth_user(doc.get()) != 0) {
        prod_debug(function, __LINE__, PROD_DBG_ERROR, module, "km_portal_del_auth_user failed!");
        return -1;
    }
    return 0;
}

} // namespace

int kernel_add_portal_user(const char *ip) { return set_portal_user(__func__, "sentrad", ip, false, user_call::add); }

// The result is dropped, so a withdrawal the module refuses shows up in the log alone.
void kernel_del_portal_user(const char *ip) { set_portal_user(__func__, "sentrad", ip, false, user_call::del); }

// The one call that sets temp in the document.
void kernel_add_portal_user_temp(const char *ip) { set_portal_user(__func__, "portal", ip, true, user_call::add); }

void kernel_clr_portal_users(void)
{
    // No document is needed here. upd_online_users in online.cpp calls this before it adds the
    // users of the online table again, so the order there is clear first, then add.
    PROD_DBG("sentrad", "clear portal users");
    if (km_portal_clear_auth_user() != 0)
        PROD_ERR("sentrad", "km_portal_clear_auth_user failed!");
}
