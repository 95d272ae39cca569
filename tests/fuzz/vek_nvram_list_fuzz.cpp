// The list form of "nvram set": "KEY=VALUE;KEY=VALUE;...", each item split into its key
// and value.
#include <string.h>

#include "tests/fuzz/fuzz_support.h"
#include "vek/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= SETTING_LIST_SIZE)
        return 0;
    std::string list = fuzz::text(data, size);
    char *save = nullptr;
    for (char *item = strtok_r(&list[0], ";", &save); item; item = strtok_r(nullptr, ";", &save)) {
        char key[SETTING_WORD_SIZE], value[SETTING_WORD_SIZE];
        if (parse_setting_item(item, key, value) == setting_item_form::parsed &&
            (!key[0] || !value[0] || strlen(key) >= sizeof key || strchr(value, ' ')))
            abort();
    }
    return 0;
}
