// The setting handlers other than the base MAC address: Wi-Fi defaults, the serial
// number, the test-progress flags and the mesh identity.
#include <string.h>

#include <stddef.h>

#include "common/netctrl.h"
#include "platform/cfg.h"
#include "vek/log.h"
#include "vek/settings.h"
#include "vek/settings_write.h"
#include "vek/wire.h"

namespace {

enum { SN_LENGTH = 18 };

// Operation of the Wi-Fi module request sent after a channel change.
constexpr int k_wifi_channel_op = 18;

const char *value_of(char **words) { return words ? words[3] : nullptr; }

// The helpers log for `func`, the handler they serve.

// Default writes of every key in `names` with `value`; 0, or -1 at the first failure.
template <size_t N>
int default_write_all(const char *func, const char *const (&names)[N], const char *value)
{
    for (const char *name : names)
        if (setting_default_write(func, name, value) != 0)
            return -1;
    return 0;
}

// Reads `key` back into a buffer of N bytes, as wide as the key's readers keep it.
template <size_t N>
bool read_back_equals(const char *key, const char *want, char (&buffer)[N])
{
    buffer[0] = '\0';
    GetValue(key, buffer);
    return strcmp(buffer, want) == 0;
}

// Default writes of `names`, a commit, and the read-back of every key into N bytes.
template <size_t N, size_t K>
int write_and_check(const char *func, const char *const (&names)[K], const char *value)
{
    if (!value || default_write_all(func, names, value) != 0)
        return 1;
    bool ok = setting_commit(func) == 0;
    for (const char *name : names) {
        char buffer[N];
        ok = read_back_equals(name, value, buffer) && ok;
    }
    return ok ? 0 : 1;
}

// A factory-area key written as it comes, then persisted.  `label` names it in the
// failure line "failed to set LABEL : VALUE.".
int set_factory_value(const char *func, const char *key, const char *label, const char *value)
{
    if (!value || !ApmibSetValue(key, value)) {
        VEK_ERR_AS(func, "failed to set %s : %s.", label, setting_shown_value(label, value));
        return 1;
    }
    return setting_factory_commit(func) == 0 ? 0 : 1;
}

} // namespace

int set_pincode(char **words) { return 0; }
int set_WPS(char **words) { return 0; }
int set_wait_time(char **words) { return 0; }
int set_boot_wait(char **words) { return 1; }

int set_WPA_PWD(char **words)
{
    const char *value = value_of(words);
    if (!value)
        return 1;
    const struct {
        const char *name;
        const char *value;
    } writes[] = {
        {"wlan0.0_bss_security", "wpapsk"},
        {"wlan0.0_bss_wpapsk_type", "psk2"},
        {"wlan0.0_bss_wpa_crypto", "aes"},
        {"wlan0.0_bss_wpapsk_key", value},
    };
    for (const auto &w : writes)
        if (setting_default_write(__func__, w.name, w.value) != 0)
            return 1;
    bool committed = setting_commit(__func__) == 0;
    // Read back whole: a raw pre-shared key is 64 hexadecimal digits, and the passphrase
    // is not checked, so whatever was stored is what the answer speaks for.
    char key[VEK_TEXT_SIZE];
    return read_back_equals("wlan0.0_bss_wpapsk_key", value, key) && committed ? 0 : 1;
}

int set_ssid(char **words)
{
    const char *value = value_of(words);
    const char *const names[] = {"wlan0.0_bss_ssid", "wlan1.0_bss_ssid", "wlan2.0_bss_ssid"};
    if (!value || default_write_all(__func__, names, value) != 0)
        return 1;
    bool committed = setting_commit(__func__) == 0;
    char ssid[3][64];
    bool same = true;
    for (size_t i = 0; i < 3; ++i)
        same = read_back_equals(names[i], value, ssid[i]) && same;
    if (!same)
        VEK_ERR("2g.ssid = %s, 5g.ssid = %s (%s)", ssid[0], ssid[1], ssid[2]);
    return same && committed ? 0 : 1;
}

int set_Country(char **words)
{
    const char *const names[] = {"wlan0_countrycode", "wlan1_countrycode", "wlan2_countrycode"};
    return write_and_check<8>(__func__, names, value_of(words));
}

int set_Maxpower(char **words)
{
    const char *value = value_of(words);
    if (!value)
        return 1;
    const char *level = "";
    if (strcmp(value, "0") == 0)
        level = "low";
    else if (strcmp(value, "1") == 0)
        level = "middle";
    else if (strcmp(value, "2") == 0)
        level = "high";
    const char *const names[] = {"wl2g.public.power"};
    return write_and_check<32>(__func__, names, level);
}

int set_channel(char **words)
{
    const char *value = value_of(words);
    const char *const names[] = {"wlan0_channel", "wlan1_channel", "wlan2_channel"};
    if (!value || default_write_all(__func__, names, value) != 0 || setting_commit(__func__) != 0)
        return 1;
    netctrl_request(NETCTRL_MODULE_WIFI, k_wifi_channel_op, "");
    return 0;
}

int set_SN(char **words)
{
    const char *value = value_of(words);
    if (!value || strlen(value) != SN_LENGTH) {
        VEK_ERR("Invalid SN: [%s]", value ? value : "<null>");
        return 1;
    }
    if (!ApmibSetValue("VQ_VEK_SN", value)) {
        VEK_ERR("Failed to set apmib VQ_VEK_SN: [%s]", value);
        return 1;
    }
    return setting_factory_commit(__func__) == 0 ? 0 : 1;
}

int set_RFTestFlag(char **words)
{
    return set_factory_value(__func__, "VQ_RF_TSFLAG", "VQ_RF_TSFLAG", value_of(words));
}

int set_ThroughputTestFlag(char **words)
{
    return set_factory_value(__func__, "VQ_THRPUT_TSTFLAG", "VQ_THRPUT_TSTFLAG", value_of(words));
}

int set_FinishTestFlag(char **words)
{
    return set_factory_value(__func__, "VQ_FINISH_TSTFLAG", "VQ_FINISH_TSTFLAG", value_of(words));
}

// The boot-wait flag lives under the factory key "RFTestFlag"; the report reads it back
// from there as its "BootWaitFlag".
int set_BootWaitTestFlag(char **words)
{
    return set_factory_value(__func__, "RFTestFlag", "RFTestFlag", value_of(words));
}

int set_MeshID(char **words) { return set_factory_value(__func__, "VQ_MESH_ID", "MeshID", value_of(words)); }

int set_MeshPW(char **words) { return set_factory_value(__func__, "VQ_MESH_KEY", "MeshPW", value_of(words)); }
