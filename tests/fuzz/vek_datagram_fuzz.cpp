// A datagram of the factory channel: its length and blocks, decrypted into the command
// text; and a text sealed into a datagram opens to itself.
#include <string.h>

#include "tests/fuzz/fuzz_support.h"
#include "vek/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > VEK_RECV_SIZE)
        return 0;
    char text[VEK_TEXT_SIZE];
    if (vek_wire_open(data, (int)size, text) == 0 && !memchr(text, 0, sizeof text))
        abort();

    std::string sent = fuzz::text(data, size);
    uint8_t sealed[VEK_RECV_SIZE];
    int length = vek_wire_seal(sent.c_str(), sealed, sizeof sealed);
    if (length < 0 || length % 16 || vek_wire_open(sealed, length, text) != 0)
        abort();
    size_t expected = strnlen(sent.c_str(), VEK_TEXT_SIZE - 1);
    if (strlen(text) != expected || memcmp(text, sent.c_str(), expected) != 0)
        abort();
    return 0;
}
