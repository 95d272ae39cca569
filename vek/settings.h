// Factory settings commands: "nvram set" writes the device's manufacturing identity and
// Wi-Fi defaults, "envram" does nothing.
//
// Two forms: direct, 'nvram set KEY VALUE' (the key looked up in nvram_set_keys), and
// list, 'nvram set KEY=VALUE;KEY=VALUE;...' (each item looked up in command_entries,
// other keys going to the WAN MTU fallback set_nvram_value).  A direct-form key that is
// not in the table is taken as a list.  Both lookups ignore letter case.
//
// Every setting handler takes a word array whose fourth entry (index 3) is the value
// (null when there is none) and returns 0 on success, 1 on failure; it writes nothing
// into the reply text.  In the list form a handler gets {null, null, null, value}.
// Everything a handler writes successfully is committed before it returns.  All of it
// runs on the agent's single command thread.
#pragma once

#include <stddef.h>

// A setting handler: the value is words[3].
typedef int (*setting_handler_t)(char **words);

// An entry of the direct key table.
typedef struct {
    const char *key;
    setting_handler_t handler;
} nvram_set_key_t;

enum {
    COMMAND_KEY_SIZE = 32,     // key field of a built-in command entry
    SETTING_TABLE_SIZE = 17,   // entries of either table
    SETTING_LIST_SIZE = 1024,  // list word, at most 1023 characters
    SETTING_ITEM_SIZE = 128,   // one "KEY=VALUE" item, at most 127
    SETTING_WORD_SIZE = 32,    // the key, and the value, of an item: at most 31 each
    MAC_BLOCK_SIZE = 16,       // addresses of one block sharing the high nibble of byte 5
};

// An entry of the built-in command table.
typedef struct {
    char key[COMMAND_KEY_SIZE];
    setting_handler_t handler;
} command_entry_t;

// The direct key table and the built-in command table, in lookup order.
extern const nvram_set_key_t nvram_set_keys[SETTING_TABLE_SIZE];
extern const command_entry_t command_entries[SETTING_TABLE_SIZE];

// "nvram": the direct or the list form of "set"; 0 or 1.  Missing words are an error.
int vekNvram(int argc, char **words, char *reply, int reply_size);
// "envram": does nothing; 0.
int vekEnvram(int argc, char **words, char *reply, int reply_size);
// Does nothing; 0.  No caller.
int set_envram_value(const char *key, const char *value);

// The list form of words[2] (settings_commands.cpp).  The reply text becomes "error:"
// followed by every failed built-in item and ";"; the result is 1 when any item failed
// (or the list is empty or too long), else 0.
int set_all_command(char **words, char *reply, int reply_size);

// One item of the list form, "KEY=VALUE", split the way "%[^=]=%s" reads it: the key is
// everything before the first "=", the value the run of non-blank characters after it
// (blanks before it skipped).  Skipped when either is empty; too long when either exceeds
// its buffer.  Only when parsed are `key` and `value` written.
enum class setting_item_form { parsed, skipped, too_long };
setting_item_form parse_setting_item(const char *item, char (&key)[SETTING_WORD_SIZE],
                                     char (&value)[SETTING_WORD_SIZE]);
// Copies the built-in command table into `table` (SETTING_TABLE_SIZE entries).
void init_command_entry(command_entry_t *table);
// The WAN MTU fallback: "MTU_STATIC", "MTU_DHCP", "MTU_PPPOE", "MTU_PPTP", "MTU_L2TP"
// (exact case) write their configuration key; any other key is only logged.  0, or 1
// when a write or the commit failed.
int set_nvram_value(const char *key, const char *value);

// The base MAC address and everything derived from it (settings_mac.cpp).
int set_default_mac(char **words);
// Advances the address until `count` consecutive addresses share the high four bits of
// byte 5.  A count above MAC_BLOCK_SIZE is taken as MAC_BLOCK_SIZE; 0 or less changes
// nothing.
void align_mac_block(unsigned char mac[6], int count);

// The other settings (settings_handlers.cpp).
int set_pincode(char **words);
int set_SN(char **words);
int set_WPA_PWD(char **words);
int set_ssid(char **words);
int set_Country(char **words);
int set_Maxpower(char **words);
// The channel of all three radios, then the Wi-Fi module request.  Also the radio
// bridge's "wlctrl set_channel <channel>", which passes {null, null, null, channel}.
int set_channel(char **words);
int set_boot_wait(char **words);
int set_wait_time(char **words);
int set_WPS(char **words);
int set_RFTestFlag(char **words);
int set_ThroughputTestFlag(char **words);
int set_FinishTestFlag(char **words);
int set_BootWaitTestFlag(char **words);
int set_MeshID(char **words);
int set_MeshPW(char **words);
