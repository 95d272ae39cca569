// The base MAC address: the factory key, the hardware, and every address and default
// SSID derived from it.
//
// From the base address B and n = "wlan0_maxbss" networks per radio (1 to 16; a count
// that is unset or below 1 refuses the derived addresses, since every interface would get
// B + 1, after B went to the factory key and the hardware):
//   wlan0_mac  B + 1, aligned so that its n addresses share one block of 16
//   SSIDs      network i of each radio "OSTRIX_" + bytes 3..5 of B + i, the last "OSTRIX_Guest"
//   wlan1_mac  wlan0_mac + n, aligned;  wlan2_mac  wlan1_mac + n, aligned
//   wan.mac    wlan2_mac + n
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "platform/cfg.h"
#include "platform/iof.h"
#include "platform/systool.h"
#include "platform/util.h"
#include "vek/log.h"
#include "vek/settings.h"
#include "vek/settings_write.h"

namespace {

enum { MAC_TEXT_SIZE = 18, NAME_SIZE = 100, RADIO_NUM = 3 };

const char k_ssid_prefix[] = "OSTRIX";

// Networks per radio: one block holds at most MAC_BLOCK_SIZE addresses.
int block_count(int count)
{
    if (count < 0)
        return 0;
    return count > MAC_BLOCK_SIZE ? MAC_BLOCK_SIZE : count;
}

void advance(unsigned char mac[6], int times)
{
    for (int i = 0; i < times; ++i)
        ifaddrs_mac_increase(mac, 5);
}

// The writes below log for `func`, the handler of the base address.
int write_mac(const char *func, const char *name, const unsigned char mac[6])
{
    char text[MAC_TEXT_SIZE];
    mac_bin_to_str(mac, text, sizeof(text));
    return setting_default_write(func, name, text);
}

// The SSIDs of network i of the three radios and its equal-name flag.
int write_network(const char *func, int i, int count, const unsigned char mac[6])
{
    char ssid[NAME_SIZE];
    if (i == count - 1)
        snprintf(ssid, sizeof(ssid), "%s_Guest", k_ssid_prefix);
    else
        snprintf(ssid, sizeof(ssid), "%s_%02hhX%02hhX%02hhX", k_ssid_prefix, mac[3], mac[4], mac[5]);
    char name[NAME_SIZE];
    for (int radio = 0; radio < RADIO_NUM; ++radio) {
        snprintf(name, sizeof(name), "wlan%d.%d_bss_ssid", radio, i);
        if (setting_default_write(func, name, ssid) != 0)
            return -1;
    }
    snprintf(name, sizeof(name), "bss_equal_name_%d", i + 1);
    return setting_default_write(func, name, "1");
}

// Programs the hardware and reads it back; failures are only logged.
void program_hardware(const char *func, const unsigned char base[6])
{
    unsigned char read_back[6] = {0};
    if (iof_mac_addr_set(base) != 0)
        VEK_ERR_AS(func, "Failed to iof_mac_addr_set");
    if (iof_mac_addr_get(read_back) != 0)
        VEK_ERR_AS(func, "Failed to iof_mac_addr_get");
    if (memcmp(base, read_back, sizeof(read_back)) != 0)
        VEK_ERR_AS(func, "diff: iof_mac_addr_set/get");
}

// The derived addresses and SSIDs (default writes); 0, or -1 at the first failed write.
int write_derived(const char *func, const char *text, const unsigned char base[6], int count)
{
    unsigned char mac[6];
    memcpy(mac, base, sizeof(mac));
    advance(mac, 1);
    align_mac_block(mac, count);
    if (write_mac(func, "wlan0_mac", mac) != 0)
        return -1;

    unsigned char network[6];
    mac_str_to_bin(text, network);
    for (int i = 0; i < count; ++i) {
        if (write_network(func, i, count, network) != 0)
            return -1;
        advance(network, 1);
        advance(mac, 1);
    }
    align_mac_block(mac, count);
    if (write_mac(func, "wlan1_mac", mac) != 0)
        return -1;
    advance(mac, count);
    align_mac_block(mac, count);
    if (write_mac(func, "wlan2_mac", mac) != 0)
        return -1;
    advance(mac, count);
    return write_mac(func, "wan.mac", mac);
}

} // namespace

void align_mac_block(unsigned char mac[6], int count)
{
    if (!mac)
        return;
    count = block_count(count);
    while ((mac[5] & 0x0f) + count - 1 > 15)
        advance(mac, 1);
}

int set_default_mac(char **words)
{
    const char *text = words ? words[3] : nullptr;
    unsigned char base[6];
    if (!text || !mac_str_to_bin(text, base)) {
        VEK_ERR("invalid mac addr : %s.", text ? text : "<null>");
        return 1;
    }
    char digits[MAC_TEXT_SIZE] = {0};
    for (size_t i = 0, n = 0; text[i] && n + 1 < sizeof(digits); ++i)
        if (isxdigit((unsigned char)text[i]))
            digits[n++] = text[i];
    if (!ApmibSetValue("HW_NIC0_ADDR", digits)) {
        VEK_ERR("failed to set mac addr : %s.", digits);
        return 1;
    }
    program_hardware(__func__, base);

    // Without networks every derived address would be base + 1: no count, no derived
    // addresses (what was written so far stays, uncommitted, as after a failed write).
    int maxbss = prod_cfm_get_int_val("wlan0_maxbss");
    if (maxbss < 1) {
        VEK_ERR("wlan0_maxbss is %d (unset or below 1): mac addr %s not set.", maxbss, text);
        return 1;
    }
    int count = block_count(maxbss);
    if (count != maxbss)
        VEK_ERR("wlan0_maxbss %d taken as %d.", maxbss, count);
    if (write_derived(__func__, text, base, count) != 0)
        return 1;

    if (prod_cfm_set_val("set_default", "1") < 0) {
        VEK_ERR("Failed to prod_cfm_set_val(set_default, 1).");
        return 1;
    }
    systool_restore_db();
    systool_restore_pic();
    return setting_commit(__func__) == 0 ? 0 : 1;
}
