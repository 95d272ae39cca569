// AES block cipher (128-, 192- and 256-bit keys) and CBC mode without padding, plus the
// two wrappers of the factory channel, which use the channel key and a zero IV.
//
// Words are packed big-endian: the first byte of a key or data block is the most
// significant byte of its word.  The lookup tables are computed on the first
// aes_set_key() (never stored in the program) and kept for the life of the process;
// their set-up is guarded, so the cipher may be used from several threads.
//
// CBC lengths that are not a multiple of 16 are rounded up: the last, partial block is
// processed whole, so the caller's buffers must reach the next multiple of 16.  A length
// of 0 or less processes nothing.  Input and output may be the same buffer.
#pragma once

#include <stdint.h>

enum { AES_BLOCK_SIZE = 16 };

typedef struct {
    uint32_t enc_keys[64]; // expanded encryption round keys
    uint32_t dec_keys[64]; // round keys of the equivalent inverse cipher, in use order
    int rounds;            // 10, 12 or 14
} aes_schedule_t;

// Computes the S-boxes, round constants and round tables (once; later calls do nothing).
void aes_make_tables(void);

// Sets up `ctx` for a key of `bits` bits (128, 192 or 256).  Any other size leaves
// `ctx` as it was.
void aes_set_key(aes_schedule_t *ctx, const uint8_t *key, int bits);

// One 16-byte block; `in` and `out` may be the same buffer.
void aes_encrypt(const aes_schedule_t *ctx, const uint8_t *in, uint8_t *out);
void aes_decrypt(const aes_schedule_t *ctx, const uint8_t *in, uint8_t *out);

// CBC over `length` bytes (rounded up to whole blocks).  `iv` is updated in place and
// holds the last ciphertext block afterwards.
void aes_cbc_encrypt(const aes_schedule_t *ctx, uint8_t *iv, const uint8_t *in, uint8_t *out, int length);
void aes_cbc_decrypt(const aes_schedule_t *ctx, uint8_t *iv, const uint8_t *in, uint8_t *out, int length);

// The factory channel: AES-128-CBC with the channel key (vek/channel_key.h) and a zero
// IV, set up afresh on every call, so successive calls are independent.
void AesCbcEncrypt128(const uint8_t *in, uint8_t *out, int length);
void AesCbcDecrypt128(const uint8_t *in, uint8_t *out, int length);
