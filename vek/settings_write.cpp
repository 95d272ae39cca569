// Writes and commits shared by the settings handlers.
#include "vek/settings_write.h"

#include "platform/cfg.h"
#include "vek/log.h"

const char *setting_shown_value(const char *key, const char *value)
{
    if (!value)
        return "<null>";
    return vek_is_secret_key(key) ? VEK_SECRET_MASK : value;
}

int setting_default_write(const char *func, const char *name, const char *value)
{
    const char *shown = setting_shown_value(name, value);
    VEK_LOG_AS(func, "setting default mib: %s = %s", name, shown);
    // A running value that did not take would make the command report a setting it
    // never made: that is a failed write as well.
    if (prod_cfm_set_val(name, value) < 0) {
        VEK_ERR_AS(func, "Failed to prod_cfm_set_val(%s, %s).", name, shown);
        return -1;
    }
    if (cfms_set_default_cfg(name, value) < 0) {
        VEK_ERR_AS(func, "Failed to cfms_set_default_cfg(%s, %s).", name, shown);
        return -1;
    }
    return 0;
}

int setting_factory_commit(const char *func)
{
    if (ApmibCommitCfm() < 0) {
        VEK_ERR_AS(func, "Failed to ApmibCommitCfm.");
        return -1;
    }
    return 0;
}

int setting_commit(const char *func)
{
    int rc = 0;
    if (prod_cfm_commit() < 0) {
        VEK_ERR_AS(func, "Failed to prod_cfm_commit.");
        rc = -1;
    }
    if (setting_factory_commit(func) < 0)
        rc = -1;
    return rc;
}
