/*
 * Converts between texts and encrypted datagrams; both directions run the cipher over zero-filled
 * local copies, so a partial last block is never read past its source.
 */
#include "vek/wire.h"

#include <string.h>

#include "vek/aes.h"

namespace {

int round_up_to_block(int n) { return (n + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE; }

} // namespace

int vek_wire_seal(const char *text, uint8_t *out, size_t out_size)
{
    if (!out || out_size < VEK_TEXT_SIZE)
        return -1;
    uint8_t padded[VEK_TEXT_SIZE] = {0};
    size_t n = text ? strnlen(text, VEK_TEXT_SIZE - 1) : 0;
    if (n)
        memcpy(padded, text, n);
    // 17 characters give 32 bytes, and the maximum 2095 gives 2096, exactly filling `padded`; null
    // or empty text gives 0.
    int length = round_up_to_block((int)n);
    AesCbcEncrypt128(padded, out, length);
    return length;
}

int vek_wire_open(const uint8_t *data, int length, char *text)
{
    memset(text, 0, VEK_TEXT_SIZE);
    if (length <= 0)
        return 0;
    if (length > VEK_TEXT_SIZE)
        return -1;
    uint8_t blocks[VEK_TEXT_SIZE] = {0};
    memcpy(blocks, data, (size_t)length);
    AesCbcDecrypt128(blocks, (uint8_t *)text, round_up_to_block(length));
    // Only datagrams above 2080 bytes decrypt over all of `text`; shorter ones leave cleared zeros
    // at its end.
    if (!memchr(text, 0, VEK_TEXT_SIZE)) {
        memset(text, 0, VEK_TEXT_SIZE);
        return -1;
    }
    return 0;
}
