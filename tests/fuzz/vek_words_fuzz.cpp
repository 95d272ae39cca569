// The word splitter of the factory channel's commands.
#include <string.h>

#include "tests/fuzz/fuzz_support.h"
#include "vek/vek.h"
#include "vek/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= VEK_TEXT_SIZE)
        return 0;
    // The channel splits the decrypted text in its own buffer.
    char text[VEK_TEXT_SIZE] = {0};
    memcpy(text, data, size);
    char *words[VEK_MAX_WORDS + 1] = {nullptr};
    int count = getArgv(text, words);
    if (count < 0 || count > VEK_MAX_WORDS)
        abort();
    for (int i = 0; i < count; i++)
        if (!words[i] || words[i] < text || words[i] >= text + sizeof text)
            abort();
    return 0;
}
