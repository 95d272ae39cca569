// "nvram" and "envram": the two forms of "nvram set", the key tables and the WAN MTU
// fallback.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "vek/log.h"
#include "vek/settings.h"
#include "vek/settings_write.h"

// Carries out "nvram set", mapping setting names to handler functions. vekNvram first looks
// words[2] up in the direct table and, on a match, passes the whole word array to that handler.
// Otherwise set_all_command cuts words[2] at each ";", parse_setting_item splits each piece, and
// apply_item runs the matching built-in handler or falls back to set_nvram_value. Failures add up
// in the result while later items still run, and the reply gathers text only in the list form.
// SETTING_TABLE_SIZE must match the rows: a missing row here would leave a null key for strcasecmp
// to read.
const nvram_set_key_t nvram_set_keys[SETTING_TABLE_SIZE] = {
    {"MAC", set_default_mac},
    {"BOOT_WAIT", set_boot_wait},
    {"PIN", set_pincode},
    {"SSID", set_ssid},
    {"SN", set_SN},
    {"COUNTRY", set_Country},
    {"MAXPOWER", set_Maxpower},
    {"WPS", set_WPS},
    {"CHANNEL", set_channel},
    {"WAIT_TIME", set_wait_time},
    {"WPA_PW", set_WPA_PWD},
    {"RFTestFlag", set_RFTestFlag},
    {"ThroughputTestFlag", set_ThroughputTestFlag},
    {"FinishTestFlag", set_FinishTestFlag},
    {"BootWaitFlag", set_BootWaitTestFlag},
    {"MeshID", set_MeshID},
    {"MeshPW", set_MeshPW},
};

// The list form's names for the same handlers as the direct table, so a new setting needs a row in
// both to work in both forms. Keys are stored inside the entry, which lets a plain memcpy
// duplicate the table.
const command_entry_t command_entries[SETTING_TABLE_SIZE] = {
    {"MAC", set_default_mac},
    {"PIN", set_pincode},
    {"SN", set_SN},
    {"WPA_PW", set_WPA_PWD},
    {"SSID", set_ssid},
    {"COUNTRY", set_Country},
    {"MAXPOWER", set_Maxpower},
    {"channel", set_channel},
    {"boot_wait", set_boot_wait},
    {"wait_time", set_wait_time},
    {"WPS", set_WPS},
    {"RFTestFlag", set_RFTestFlag},
    {"ThroughputTestFlag", set_ThroughputTestFlag},
    {"FinishTestFlag", set_FinishTestFlag},
    {"BootWaitFlag", set_BootWaitTestFlag},
    {"MeshID", set_MeshID},
    {"MeshPW", set_MeshPW},
};

namespace {

struct mtu_key_t {
    const char *item;   // compared exactly
    const char *config; // the configuration key written
};

const mtu_key_t k_mtu_keys[] = {
    {"MTU_STATIC", "wan1.staticMTU"}, {"MTU_DHCP", "wan1.dynamicMTU"}, {"MTU_PPPOE", "wan1.ppoe.mtu"},
    {"MTU_PPTP", "wan1.pptp.mtu"},    {"MTU_L2TP", "wan1.l2tp.mtu"},
};

// Word `i` of the command, null past its end.
const char *word_at(int argc, char **words, int i) { return words && i < argc ? words[i] : nullptr; }

// Appends `text` to the reply, cut to what the buffer holds.
void reply_append(char *reply, int reply_size, const char *text)
{
    size_t used = strnlen(reply, (size_t)reply_size);
    // A full buffer, or one without a terminator (used equals reply_size), is left alone, so the
    // size passed to snprintf is always at least 2.
    if (used + 1 < (size_t)reply_size)
        snprintf(reply + used, (size_t)reply_size - used, "%s", text);
}

const command_entry_t *find_entry(const command_entry_t *table, const char *key)
{
    for (int i = 0; i < SETTING_TABLE_SIZE; ++i)
        if (strcasecmp(table[i].key, key) == 0)
            return &table[i];
    return nullptr;
}

// Applies one item of a list; 0, or 1 when it failed.  A failed built-in item, and an
// item that does not fit its buffers, is listed in the reply.  Its lines are logged for
// `func`, the list form.
int apply_item(const char *func, const command_entry_t *table, const char *item, char *reply, int reply_size)
{
    char key[SETTING_WORD_SIZE] = {0};
    char value[SETTING_WORD_SIZE] = {0};
    bool listed = false;
    switch (parse_setting_item(item, key, value)) {
    case setting_item_form::skipped:
        return 0;
    case setting_item_form::too_long:
        // Prints only the part before "=", so a value such as a Wi-Fi key stays out of the log.
        VEK_ERR_AS(func, "key or value too long in [%.*s], not set.", (int)strcspn(item, "="), item);
        listed = true;
        break;
    case setting_item_form::parsed: {
        const command_entry_t *entry = find_entry(table, key);
        if (!entry) {
            VEK_LOG_AS(func, "No build-in command found : set to nvram [%s]=[%s].", key,
                       setting_shown_value(key, value));
            // An unknown key that is not an MTU item still gives 0 here as long as the commit
            // works. A failure on this path sets the result but adds nothing to the reply.
            if (set_nvram_value(key, value) == 0)
                return 0;
            VEK_LOG_AS(func, "failed to set to nvram.");
            return 1;
        }
        VEK_LOG_AS(func, "Build-in command set [%s]=[%s]", key, setting_shown_value(key, value));
        // Puts the value at index 3, where the direct form also has it. It points into this
        // function's buffer and is valid only during the handler call.
        char *item_words[4] = {nullptr, nullptr, nullptr, value};
        listed = entry->handler(item_words) != 0;
        break;
    }
    }
    if (!listed)
        return 0;
    reply_append(reply, reply_size, item);
    reply_append(reply, reply_size, ";");
    return 1;
}

} // namespace

setting_item_form parse_setting_item(const char *item, char (&key)[SETTING_WORD_SIZE],
                                     char (&value)[SETTING_WORD_SIZE])
{
    // The split is at the first "=", so later ones stay in the value: "SSID=a=b c" gives the key
    // "SSID" and the value "a=b", and "c" is ignored.
    const char *equals = strchr(item, '=');
    if (!equals || equals == item)
        return setting_item_form::skipped;
    const char *start = equals + 1;
    while (*start && isspace((unsigned char)*start))
        ++start;
    size_t value_len = 0;
    while (start[value_len] && !isspace((unsigned char)start[value_len]))
        ++value_len;
    // Tested before the lengths, so an overlong key with no value is skipped rather than reported
    // as too long.
    if (value_len == 0)
        return setting_item_form::skipped;
    size_t key_len = (size_t)(equals - item);
    // The parameters are array references, so sizeof gives 32 and a length of 31 still leaves room
    // for the terminator.
    if (key_len >= sizeof(key) || value_len >= sizeof(value))
        return setting_item_form::too_long;
    memcpy(key, item, key_len);
    key[key_len] = '\0';
    memcpy(value, start, value_len);
    value[value_len] = '\0';
    return setting_item_form::parsed;
}

void init_command_entry(command_entry_t *table)
{
    if (table)
        memcpy(table, command_entries, sizeof(command_entries));
}

int set_all_command(char **words, char *reply, int reply_size)
{
    if (!reply || reply_size <= 0 || !words || !words[2]) {
        VEK_LOG("param error.");
        return 1;
    }
    command_entry_t table[SETTING_TABLE_SIZE];
    init_command_entry(table);

    size_t list_len = strlen(words[2]);
    if (list_len >= SETTING_LIST_SIZE) {
        VEK_ERR("list of %zu characters is too long, nothing set.", list_len);
        return 1;
    }
    // strtok_r writes into its input, so it works on a copy and words[2] stays whole. The zero
    // fill supplies the terminator that memcpy leaves out.
    char list[SETTING_LIST_SIZE] = {0};
    memcpy(list, words[2], list_len);

    memset(reply, 0, (size_t)reply_size);
    // The prefix is written even when every item succeeds; the return value tells the outcomes
    // apart.
    snprintf(reply, (size_t)reply_size, "error:");
    int result = 0;
    int items = 0;
    char *save = nullptr;
    for (char *item = strtok_r(list, ";", &save); item; item = strtok_r(nullptr, ";", &save)) {
        ++items;
        if (strlen(item) >= SETTING_ITEM_SIZE) {
            VEK_ERR("item of %zu characters is too long, not set.", strlen(item));
            reply_append(reply, reply_size, item);
            reply_append(reply, reply_size, ";");
            result = 1;
            // Items already applied are kept, and the remaining ones are still tried.
            continue;
        }
        if (apply_item(__func__, table, item, reply, reply_size) != 0)
            result = 1;
    }
    // strtok_r passes over empty pieces, so ";;" counts no items and fails, while a piece without
    // "=" counts as one although it is skipped.
    if (items == 0) {
        VEK_LOG("no item in the list.");
        return 1;
    }
    return result;
}

int set_nvram_value(const char *key, const char *value)
{
    if (!key || !value)
        return 1;
    const mtu_key_t *found = nullptr;
    // Case matters here, unlike in the two tables: "mtu_dhcp" finds nothing and is only logged.
    for (const mtu_key_t &k : k_mtu_keys)
        if (strcmp(key, k.item) == 0) {
            found = &k;
            break;
        }
    if (found) {
        if (setting_default_write(__func__, found->config, value) != 0)
            return 1;
    } else {
        VEK_LOG("Unknown key : %s", key);
    }
    // Reached for unknown keys too, so their result is that of the commit.
    return setting_commit(__func__) == 0 ? 0 : 1;
}

int vekNvram(int argc, char **words, char *reply, int reply_size)
{
    const char *verb = word_at(argc, words, 1);
    if (!verb || strcasecmp(verb, "set") != 0) {
        VEK_LOG("parameter {%s} is error, should be \"set\"", verb ? verb : "<null>");
        return 1;
    }
    const char *key = word_at(argc, words, 2);
    if (!key) {
        VEK_LOG("no key after \"set\".");
        return 1;
    }
    for (const nvram_set_key_t &entry : nvram_set_keys) {
        if (strcasecmp(key, entry.key) != 0)
            continue;
        // Checked against argc before the handler runs, because the handler gets no word count and
        // takes its value from words[3].
        if (!word_at(argc, words, 3)) {
            VEK_LOG("no value for %s.", entry.key);
            return 1;
        }
        return entry.handler(words);
    }
    // A word that is no direct key lands here, such as "SN=123;PIN=456", which is compared whole
    // and so matches no row.
    return set_all_command(words, reply, reply_size);
}

int vekEnvram(int argc, char **words, char *reply, int reply_size) { return 0; }

int set_envram_value(const char *key, const char *value) { return 0; }
