// The factory information report: one line of the device's identity, Wi-Fi defaults and
// test flags.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/cfg.h"
#include "platform/systool.h"
#include "vek/log.h"
#include "vek/vek.h"

namespace {

// Every value is read whole into its own buffer, as wide as the reply (a longer value
// could not show anyway); only the report as a whole is cut.
enum { VALUE_SIZE = VEK_TEXT_SIZE, KEY_SIZE = 32, VERSION_SIZE = 256 };

char power_digit(const char *level)
{
    if (strcmp(level, "high") == 0)
        return '2';
    if (strcmp(level, "middle") == 0)
        return '1';
    return '0';
}

// "wans.flag" as a decimal count; empty, signed or other text gives 0.
int wan_count(const char *flag)
{
    if (!flag[0] || strspn(flag, "0123456789") != strlen(flag) || strlen(flag) > 9)
        return 0;
    return (int)strtol(flag, nullptr, 10);
}

// "WAN1MAC=...;WAN2MAC=...;" for the WAN ports.  Once the list fills its buffer (cut
// like the report, which it would cut anyway) the rest cannot show and is not read.
void build_wan_list(int count, char *list, size_t size)
{
    size_t len = 0;
    list[0] = '\0';
    for (int n = 1; n <= count; ++n) {
        char key[KEY_SIZE] = {0};
        char mac[VALUE_SIZE] = {0};
        snprintf(key, sizeof(key), "wan%d.macaddr", n);
        GetValue(key, mac);
        int w = snprintf(list + len, size - len, "WAN%dMAC=%s;", n, mac);
        if (w < 0 || (size_t)w >= size - len)
            return;
        len += (size_t)w;
    }
}

} // namespace

int check_htmlVersionInfo(char **words, char *reply, int reply_size)
{
    const char *hw_version = "V1.0";
    char targets[VALUE_SIZE] = {0}, sw_version[VERSION_SIZE] = {0}, uprate[VALUE_SIZE] = {0},
         downrate[VALUE_SIZE] = {0}, pin[VALUE_SIZE] = {0}, wpa_key[VALUE_SIZE] = {0}, nic_addr[VALUE_SIZE] = {0},
         lan_mac[18] = {0}, sn[VALUE_SIZE] = {0}, country[VALUE_SIZE] = {0}, power[VALUE_SIZE] = {0},
         wans_flag[VALUE_SIZE] = {0}, wan_list[VEK_TEXT_SIZE] = {0}, ssid[VALUE_SIZE] = {0},
         rf_flag[VALUE_SIZE] = {0}, thrput_flag[VALUE_SIZE] = {0}, finish_flag[VALUE_SIZE] = {0},
         boot_wait_flag[VALUE_SIZE] = {0}, mesh_id[VALUE_SIZE] = {0}, mesh_key[VALUE_SIZE] = {0};

    if (!reply || reply_size <= 0)
        return 1;

    GetValue("sys.targets", targets);
    get_prod_version(sw_version, sizeof(sw_version));
    GetValue("wan1.uprate", uprate);
    GetValue("wan1.downrate", downrate);
    GetValue("wlan0_wps_pin", pin);
    GetValue("wlan0.0_bss_wpapsk_key", wpa_key);

    // A stored address shorter than 12 digits would put zero bytes into the line; it
    // shows as an empty LANMAC.
    if (!ApmibGetValue("HW_NIC0_ADDR", nic_addr))
        VEK_LOG("Failed to get HW_NIC0_ADDR from apmib.\n");
    else if (strlen(nic_addr) >= 12)
        snprintf(lan_mac, sizeof(lan_mac), "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", nic_addr[0], nic_addr[1], nic_addr[2],
                 nic_addr[3], nic_addr[4], nic_addr[5], nic_addr[6], nic_addr[7], nic_addr[8], nic_addr[9],
                 nic_addr[10], nic_addr[11]);

    if (!ApmibGetValue("VQ_VEK_SN", sn))
        VEK_LOG("Failed to get VQ_VEK_SN from apmib.\n");

    GetValue("wlan0_countrycode", country);
    GetValue("wl2g.public.power", power);
    char power_2g = power_digit(power);
    memset(power, 0, sizeof(power));
    GetValue("wl5g.public.power", power);
    char power_5g = power_digit(power);

    GetValue("wans.flag", wans_flag);
    build_wan_list(wan_count(wans_flag), wan_list, sizeof(wan_list));

    GetValue("wlan0.0_bss_ssid", ssid);
    ApmibGetValue("VQ_RF_TSFLAG", rf_flag);
    ApmibGetValue("VQ_THRPUT_TSTFLAG", thrput_flag);
    ApmibGetValue("VQ_FINISH_TSTFLAG", finish_flag);
    ApmibGetValue("RFTestFlag", boot_wait_flag);
    ApmibGetValue("VQ_MESH_ID", mesh_id);
    ApmibGetValue("VQ_MESH_KEY", mesh_key);

    // The report knows where it puts the secrets: their log copies are masked whole, also
    // when a value holds ";".
    vek_log_hide_value("PIN", pin);
    vek_log_hide_value("WPA_PW", wpa_key);
    vek_log_hide_value("MeshPW", mesh_key);
    snprintf(reply, (size_t)reply_size,
             "HV=%s;SV=%s;LANMAC=%s;%sLANGUAGEINFO=%s;SSID=%s;PIN=%s;WPA_PW=%s;DATA=%s,%s;COUNTRY=%s;MAXPOWER=%c;"
             "MAXPOWER_2G=%c;MAXPOWER_5G=%c;SN=%s;RFTestFlag=%s;ThroughputTestFlag=%s;FinishTestFlag=%s;"
             "BootWaitFlag=%s;MeshID=%s;MeshPW=%s;",
             hw_version, sw_version, lan_mac, wan_list, targets, ssid, pin, wpa_key, uprate, downrate, country,
             power_2g, power_2g, power_5g, sn, rf_flag, thrput_flag, finish_flag, boot_wait_flag, mesh_id, mesh_key);
    return -1;
}
