// Command dispatcher: the first word selects the operation; "Vorla_mfg" has a second
// level selected by the sub-command and its object.
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "platform/cfg.h"
#include "platform/systool.h"
#include "platform/util.h"
#include "vek/hardware.h"
#include "vek/log.h"
#include "vek/radio.h"
#include "vek/settings.h"
#include "vek/vek.h"

namespace {

struct keyword_row_t {
    const char *word; // compared exactly with the first word
    vek_command_t run;
};

enum word_match_t { WORD_EXACT, WORD_ANY_CASE };

struct vorla_row_t {
    const char *sub;    // the second word
    word_match_t sub_match;
    const char *object; // the third word, or null when the row takes none
    word_match_t object_match;
    vek_command_t run;
};

bool word_is(const char *word, const char *want, word_match_t how)
{
    if (!word)
        return false;
    return (how == WORD_EXACT ? strcmp(word, want) : strcasecmp(word, want)) == 0;
}

enum { NOTE_PATH_SIZE = 512 };

// The rows' own operations log for the dispatcher that runs them.
const char k_process[] = "vekProcess";
const char k_vorla_mfg[] = "vekVorlaMfg";

int vek_test(int count, char **words, char *reply, int reply_size)
{
    VEK_LOG_TIME_AS(k_process, VEK_COLOR_WHITE, "here is test...");
    return 1;
}

int html_version_info(int count, char **words, char *reply, int reply_size)
{
    return check_htmlVersionInfo(words, reply, reply_size);
}

int restore_default(int count, char **words, char *reply, int reply_size)
{
    VEK_LOG_TIME_AS(k_vorla_mfg, VEK_COLOR_YELLOW, "restoring and rebooting ... reason: vek");
    systool_restore_reboot();
    // Appended by the shell: the platform's file call only replaces a file (mode 0).
    char note[NOTE_PATH_SIZE];
    if (vek_shell_device_path("/var/mm.txt", note, sizeof(note)) == 0)
        doSystemCmd("echo \"Restore\" >> %s", note);
    return 0;
}

int reboot_device(int count, char **words, char *reply, int reply_size)
{
    VEK_LOG_TIME_AS(k_vorla_mfg, VEK_COLOR_YELLOW, "rebooting ... reason: vek");
    __wrap_SetValue("reason.reboot", "vek");
    CommitCfm();
    sleep(2);
    systool_reboot();
    return 0;
}

// The hardware checks, in the form of a table row.
int led_test(int count, char **words, char *reply, int reply_size) { return vekLedTest(count, words); }
int usb_test(int count, char **words, char *reply, int reply_size) { return set_usb(words); }
int usb3_test(int count, char **words, char *reply, int reply_size) { return set_usb_3(words, reply); }
int wps_button(int count, char **words, char *reply, int reply_size) { return check_WPSButton(words); }
int wifi_button(int count, char **words, char *reply, int reply_size) { return check_WifiButton(words); }
int led_check(int count, char **words, char *reply, int reply_size) { return check_LED(words); }
int reset_button(int count, char **words, char *reply, int reply_size) { return check_ResetButton(words); }
int nand_flash(int count, char **words, char *reply, int reply_size) { return check_NandFlash_mounted(words); }
int lan_wan_info(int count, char **words, char *reply, int reply_size) { return check_LanWanInfo(reply); }

// First words, in match order.  A first word without a row is answered "error:".
const keyword_row_t k_keywords[] = {
    {"nvram", vekNvram},
    {"envram", vekEnvram},
    {"Vorla_mfg", vekVorlaMfg},
    {"ledtest", led_test},
    {"wlctrl", vekWlctrl},
    {"test", vek_test},
    {"qca", qcaFun},
};

// "Vorla_mfg" sub-commands, in match order.
const vorla_row_t k_vorla_rows[] = {
    {"htmlVersionInfo", WORD_EXACT, nullptr, WORD_EXACT, html_version_info},
    {"default", WORD_ANY_CASE, nullptr, WORD_EXACT, restore_default},
    {"reboot", WORD_ANY_CASE, nullptr, WORD_EXACT, reboot_device},
    {"check", WORD_ANY_CASE, "USB", WORD_ANY_CASE, usb_test},
    {"check", WORD_EXACT, "USB3.0", WORD_EXACT, usb3_test},
    {"check", WORD_ANY_CASE, "WPSButton", WORD_EXACT, wps_button},
    {"check", WORD_ANY_CASE, "WIFIButton", WORD_EXACT, wifi_button},
    {"check", WORD_ANY_CASE, "LED", WORD_EXACT, led_check},
    {"Check", WORD_ANY_CASE, "ResetButton", WORD_ANY_CASE, reset_button},
    {"check", WORD_ANY_CASE, "NandFlash", WORD_ANY_CASE, nand_flash},
    {"LanWanInfo", WORD_ANY_CASE, nullptr, WORD_EXACT, lan_wan_info},
};

} // namespace

int vekProcess(int count, char **words, char *reply, int reply_size)
{
    if (count <= 0 || !words || !words[0])
        return 1;
    for (const keyword_row_t &row : k_keywords)
        if (strcmp(words[0], row.word) == 0)
            return row.run(count, words, reply, reply_size);
    return 1;
}

int vekVorlaMfg(int count, char **words, char *reply, int reply_size)
{
    if (!words)
        return 1;
    for (const vorla_row_t &row : k_vorla_rows) {
        if (!word_is(words[1], row.sub, row.sub_match))
            continue;
        if (row.object && !word_is(words[2], row.object, row.object_match))
            continue;
        return row.run(count, words, reply, reply_size);
    }
    return 1;
}
