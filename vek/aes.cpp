// AES (FIPS-197) with 32-bit round tables, CBC mode, and the factory channel wrappers.
#include "vek/aes.h"

#include <string.h>

#include <mutex>

#include "vek/channel_key.h"

namespace {

// Computes the cipher's lookup tables at run time, expands a key into one schedule per direction,
// and runs blocks through them singly or chained. Data travels as four big-endian 32-bit columns:
// load_block, the unrolled rounds, then store_block. The tables are shared by all contexts and
// written only inside the two call_once steps; afterwards they are just read. aes_set_key triggers
// both steps, so it must have accepted a key for a context before that context encrypts or
// decrypts.
uint8_t g_sbox[256];
uint8_t g_inv_sbox[256];
// Each constant sits in the top byte, the only byte the key expansion changes with it. Ten are
// enough: the highest index, i / nk - 1, is 43 / 4 - 1 = 9, reached with a 128-bit key.
uint32_t g_rcon[10];
uint32_t g_fwd[4][256]; // SubBytes + MixColumns, one table per row of the state
uint32_t g_inv[4][256]; // InvSubBytes + InvMixColumns
uint32_t g_key[4][256]; // InvMixColumns of a round-key byte: g_inv[row][sbox[byte]]

std::once_flag g_tables_done;
// Separate from g_tables_done because g_key is derived from g_inv and g_sbox: those must be
// complete first, and aes_set_key keeps that order.
std::once_flag g_key_tables_done;

// Multiplies by 2 in GF(2^8): when the shift pushes out the top bit, 0x1B folds it back, so 0x80
// becomes 0x1B while 0x57 simply becomes 0xAE.
inline uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

inline uint32_t ror8(uint32_t w) { return (w >> 8) | (w << 24); }

// Reads byte by byte, so the pointer needs no alignment and the result does not depend on the
// host's byte order.
inline uint32_t load_be(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

inline void store_be(uint8_t *p, uint32_t w)
{
    p[0] = (uint8_t)(w >> 24);
    p[1] = (uint8_t)(w >> 16);
    p[2] = (uint8_t)(w >> 8);
    p[3] = (uint8_t)w;
}

// Byte r of a word (0 the most significant), as an unsigned table index.
inline uint32_t b0(uint32_t w) { return w >> 24; }
inline uint32_t b1(uint32_t w) { return (w >> 16) & 0xFF; }
inline uint32_t b2(uint32_t w) { return (w >> 8) & 0xFF; }
inline uint32_t b3(uint32_t w) { return w & 0xFF; }

void build_tables()
{
    // Powers of the generator 3 and their logarithms in GF(2^8) modulo 0x11B.
    uint8_t pow[256];
    uint8_t log[256] = {0};
    uint8_t x = 1;
    // The powers of 3 repeat after 255 steps, so the last pass stores 1 again and changes log[1]
    // from 0 to 255. Both users cope: 255 - 255 gives pow[0] = 1, the inverse of 1, and mul
    // reduces the sum modulo 255.
    for (int i = 0; i < 256; ++i) {
        pow[i] = x;
        log[x] = (uint8_t)i;
        x = (uint8_t)(x ^ xtime(x));
    }
    // Multiplies by adding logarithms: 2 times 3 is pow[25 + 1] = 6. Zero has no logarithm and is
    // answered separately.
    auto mul = [&](uint8_t a, uint8_t b) -> uint8_t {
        return (a && b) ? pow[(log[a] + log[b]) % 255] : 0;
    };

    x = 1;
    // Doubling gives 1, 2, 4 and so on up to 0x80, then wraps through the reduction to 0x1B and
    // 0x36.
    for (int i = 0; i < 10; ++i) {
        g_rcon[i] = (uint32_t)x << 24;
        x = xtime(x);
    }

    // S-box: multiplicative inverse followed by the affine transform with 0x63.
    g_sbox[0] = 0x63;
    // Zero has no inverse, so its pair is set by hand and the loop starts at 1.
    g_inv_sbox[0x63] = 0;
    for (int i = 1; i < 256; ++i) {
        uint8_t inv = pow[255 - log[i]];
        uint8_t s = inv;
        // XORs the inverse with its four left rotations. For i = 1 the inverse is 1, the XOR gives
        // 0x1F, and 0x63 turns that into 0x7C.
        for (int r = 1; r <= 4; ++r)
            s ^= (uint8_t)((inv << r) | (inv >> (8 - r)));
        s ^= 0x63;
        g_sbox[i] = s;
        g_inv_sbox[s] = (uint8_t)i;
    }

    for (int i = 0; i < 256; ++i) {
        uint8_t s = g_sbox[i];
        // One input byte's share of a mixed column, top byte first: 2s, s, s, 3s. For i = 0, s is
        // 0x63 and the word is 0xC66363A5.
        uint32_t f = ((uint32_t)mul(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) | mul(s, 3);
        uint8_t r = g_inv_sbox[i];
        // The same for decryption, with the inverse matrix factors 14, 9, 13 and 11 applied after
        // the inverse S-box.
        uint32_t v = ((uint32_t)mul(r, 14) << 24) | ((uint32_t)mul(r, 9) << 16) | ((uint32_t)mul(r, 13) << 8) |
                     mul(r, 11);
        // Each matrix column is the previous one moved down a row, so table t is table 0 rotated
        // right by t bytes: g_fwd[1][0] is 0xA5C66363.
        for (int t = 0; t < 4; ++t) {
            g_fwd[t][i] = f;
            g_inv[t][i] = v;
            f = ror8(f);
            v = ror8(v);
        }
    }
}

// g_inv undoes the S-box before it multiplies. Indexing it with an S-box output cancels that step
// and leaves InvMixColumns alone, which is what round keys need.
void build_key_tables()
{
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 256; ++i)
            g_key[t][i] = g_inv[t][g_sbox[i]];
}

inline uint32_t sub_word(uint32_t w)
{
    return ((uint32_t)g_sbox[b0(w)] << 24) | ((uint32_t)g_sbox[b1(w)] << 16) | ((uint32_t)g_sbox[b2(w)] << 8) |
           g_sbox[b3(w)];
}

inline uint32_t inv_mix_word(uint32_t w)
{
    return g_key[0][b0(w)] ^ g_key[1][b1(w)] ^ g_key[2][b2(w)] ^ g_key[3][b3(w)];
}

// One full round: (s0..s3) -> (t0..t3) with round key rk.  Row r of the new column c
// comes from column c + r (ShiftRows) when encrypting, c - r when decrypting.
#define FWD_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3)                                               \
    do {                                                                                            \
        (t0) = (rk)[0] ^ g_fwd[0][b0(s0)] ^ g_fwd[1][b1(s1)] ^ g_fwd[2][b2(s2)] ^ g_fwd[3][b3(s3)]; \
        (t1) = (rk)[1] ^ g_fwd[0][b0(s1)] ^ g_fwd[1][b1(s2)] ^ g_fwd[2][b2(s3)] ^ g_fwd[3][b3(s0)]; \
        (t2) = (rk)[2] ^ g_fwd[0][b0(s2)] ^ g_fwd[1][b1(s3)] ^ g_fwd[2][b2(s0)] ^ g_fwd[3][b3(s1)]; \
        (t3) = (rk)[3] ^ g_fwd[0][b0(s3)] ^ g_fwd[1][b1(s0)] ^ g_fwd[2][b2(s1)] ^ g_fwd[3][b3(s2)]; \
        (rk) += 4;                                                                                  \
    } while (0)

// Takes rows 1 to 3 from the columns before the current one, which undoes ShiftRows. The key is
// added after InvMixColumns, so the middle keys must already be transformed, as aes_set_key does.
// The macro advances rk itself, so rk must be a modifiable pointer.
#define INV_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3)                                               \
    do {                                                                                            \
        (t0) = (rk)[0] ^ g_inv[0][b0(s0)] ^ g_inv[1][b1(s3)] ^ g_inv[2][b2(s2)] ^ g_inv[3][b3(s1)]; \
        (t1) = (rk)[1] ^ g_inv[0][b0(s1)] ^ g_inv[1][b1(s0)] ^ g_inv[2][b2(s3)] ^ g_inv[3][b3(s2)]; \
        (t2) = (rk)[2] ^ g_inv[0][b0(s2)] ^ g_inv[1][b1(s1)] ^ g_inv[2][b2(s0)] ^ g_inv[3][b3(s3)]; \
        (t3) = (rk)[3] ^ g_inv[0][b0(s3)] ^ g_inv[1][b1(s2)] ^ g_inv[2][b2(s1)] ^ g_inv[3][b3(s0)]; \
        (rk) += 4;                                                                                  \
    } while (0)

// The last round has no MixColumns, so it uses the plain S-box. Arguments a to d are the columns
// that supply rows 0 to 3 of output column i.
inline uint32_t fwd_last(const uint32_t *rk, int i, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return rk[i] ^ ((uint32_t)g_sbox[b0(a)] << 24) ^ ((uint32_t)g_sbox[b1(b)] << 16) ^
           ((uint32_t)g_sbox[b2(c)] << 8) ^ g_sbox[b3(d)];
}

inline uint32_t inv_last(const uint32_t *rk, int i, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return rk[i] ^ ((uint32_t)g_inv_sbox[b0(a)] << 24) ^ ((uint32_t)g_inv_sbox[b1(b)] << 16) ^
           ((uint32_t)g_inv_sbox[b2(c)] << 8) ^ g_inv_sbox[b3(d)];
}

// Encrypts the state in place.  Rounds are unrolled: 8 full rounds, 2 more for each key
// size above 128 bits, then the ninth/eleventh/thirteenth full round and the last round.
[[gnu::always_inline]] inline void encrypt_state(const aes_schedule_t *ctx, uint32_t st[4])
{
    const uint32_t *rk = ctx->enc_keys;
    uint32_t s0 = st[0] ^ rk[0], s1 = st[1] ^ rk[1], s2 = st[2] ^ rk[2], s3 = st[3] ^ rk[3];
    uint32_t t0, t1, t2, t3;
    rk += 4;
    // The s and t variables swap roles each round to avoid copying. Rounds come in pairs up to the
    // ninth, so the state is back in s wherever an optional pair may follow.
    FWD_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    FWD_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    FWD_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    FWD_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    FWD_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    FWD_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    FWD_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    FWD_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    // Both larger key sizes take this pair and only 256-bit keys take the next, giving 10, 12 or
    // 14 rounds including the last.
    if (ctx->rounds > 10) {
        FWD_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
        FWD_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    }
    if (ctx->rounds > 12) {
        FWD_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
        FWD_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    }
    // This odd round leaves the state in t and rk on the final round key, words 40 to 43 for a
    // 128-bit key.
    FWD_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    st[0] = fwd_last(rk, 0, t0, t1, t2, t3);
    st[1] = fwd_last(rk, 1, t1, t2, t3, t0);
    st[2] = fwd_last(rk, 2, t2, t3, t0, t1);
    st[3] = fwd_last(rk, 3, t3, t0, t1, t2);
}

// Has the same round structure as encrypt_state but walks dec_keys forwards, because aes_set_key
// has already stored those keys in reverse round order.
[[gnu::always_inline]] inline void decrypt_state(const aes_schedule_t *ctx, uint32_t st[4])
{
    const uint32_t *rk = ctx->dec_keys;
    uint32_t s0 = st[0] ^ rk[0], s1 = st[1] ^ rk[1], s2 = st[2] ^ rk[2], s3 = st[3] ^ rk[3];
    uint32_t t0, t1, t2, t3;
    rk += 4;
    INV_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    INV_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    INV_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    INV_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    INV_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    INV_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    INV_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    INV_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    if (ctx->rounds > 10) {
        INV_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
        INV_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    }
    if (ctx->rounds > 12) {
        INV_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
        INV_ROUND(rk, s0, s1, s2, s3, t0, t1, t2, t3);
    }
    INV_ROUND(rk, t0, t1, t2, t3, s0, s1, s2, s3);
    st[0] = inv_last(rk, 0, t0, t3, t2, t1);
    st[1] = inv_last(rk, 1, t1, t0, t3, t2);
    st[2] = inv_last(rk, 2, t2, t1, t0, t3);
    st[3] = inv_last(rk, 3, t3, t2, t1, t0);
}

inline void load_block(const uint8_t *p, uint32_t st[4])
{
    st[0] = load_be(p);
    st[1] = load_be(p + 4);
    st[2] = load_be(p + 8);
    st[3] = load_be(p + 12);
}

inline void store_block(uint8_t *p, const uint32_t st[4])
{
    store_be(p, st[0]);
    store_be(p + 4, st[1]);
    store_be(p + 8, st[2]);
    store_be(p + 12, st[3]);
}

} // namespace

// Does not build g_key, which only aes_set_key needs. Concurrent callers wait until the first has
// finished.
void aes_make_tables(void) { std::call_once(g_tables_done, build_tables); }

void aes_set_key(aes_schedule_t *ctx, const uint8_t *key, int bits)
{
    int nk;
    switch (bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default: return;
    }
    aes_make_tables();
    std::call_once(g_key_tables_done, build_key_tables);

    // Key words 4, 6 and 8 give 10, 12 and 14 rounds, hence 44, 52 and 60 schedule words, all
    // within the 64-word arrays.
    const int rounds = nk + 6;
    const int words = 4 * (rounds + 1);
    uint32_t *w = ctx->enc_keys;
    for (int i = 0; i < nk; ++i)
        w[i] = load_be(key + 4 * i);
    for (int i = nk; i < words; ++i) {
        uint32_t t = w[i - 1];
        // Every nk-th word is rotated left one byte, substituted and given a round constant;
        // 256-bit keys substitute once more halfway. With nk = 4, word 4 uses g_rcon[0] and word
        // 40 uses g_rcon[9].
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ g_rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }

    // Equivalent inverse cipher: round keys in reverse round order, InvMixColumns applied
    // to all but the first and the last.
    uint32_t *d = ctx->dec_keys;
    // The outer round keys change places untransformed: for 10 rounds, d[0..3] is w[40..43] and
    // d[40..43] is w[0..3].
    for (int j = 0; j < 4; ++j) {
        d[j] = w[4 * rounds + j];
        d[4 * rounds + j] = w[j];
    }
    // With 10 rounds, r = 1 reads w[36..39] and r = 9 reads w[4..7].
    for (int r = 1; r < rounds; ++r)
        for (int j = 0; j < 4; ++j)
            d[4 * r + j] = inv_mix_word(w[4 * (rounds - r) + j]);
    ctx->rounds = rounds;
}

// The block is held in st until the end, so writing out cannot disturb input still to be read.
void aes_encrypt(const aes_schedule_t *ctx, const uint8_t *in, uint8_t *out)
{
    uint32_t st[4];
    load_block(in, st);
    encrypt_state(ctx, st);
    store_block(out, st);
}

void aes_decrypt(const aes_schedule_t *ctx, const uint8_t *in, uint8_t *out)
{
    uint32_t st[4];
    load_block(in, st);
    decrypt_state(ctx, st);
    store_block(out, st);
}

void aes_cbc_encrypt(const aes_schedule_t *ctx, uint8_t *iv, const uint8_t *in, uint8_t *out, int length)
{
    uint32_t chain[4];
    load_block(iv, chain);
    // A length of 20 runs two passes, at 20 and 4, and stops at -12, having read and written 32
    // bytes.
    for (; length > 0; length -= AES_BLOCK_SIZE, in += AES_BLOCK_SIZE, out += AES_BLOCK_SIZE) {
        uint32_t st[4];
        load_block(in, st);
        // Mixes in the previous ciphertext block, or the IV for the first, before encrypting.
        st[0] ^= chain[0];
        st[1] ^= chain[1];
        st[2] ^= chain[2];
        st[3] ^= chain[3];
        encrypt_state(ctx, st);
        store_block(out, st);
        chain[0] = st[0];
        chain[1] = st[1];
        chain[2] = st[2];
        chain[3] = st[3];
    }
    // Handing the last block back lets a caller continue the same chain in a further call,
    // provided earlier lengths were whole blocks.
    store_block(iv, chain);
}

void aes_cbc_decrypt(const aes_schedule_t *ctx, uint8_t *iv, const uint8_t *in, uint8_t *out, int length)
{
    uint32_t chain[4];
    load_block(iv, chain);
    for (; length > 0; length -= AES_BLOCK_SIZE, in += AES_BLOCK_SIZE, out += AES_BLOCK_SIZE) {
        uint32_t saved[4], st[4];
        // The ciphertext is kept because the next block needs it and store_block overwrites it
        // when in and out are the same buffer.
        load_block(in, saved);
        st[0] = saved[0];
        st[1] = saved[1];
        st[2] = saved[2];
        st[3] = saved[3];
        decrypt_state(ctx, st);
        st[0] ^= chain[0];
        st[1] ^= chain[1];
        st[2] ^= chain[2];
        st[3] ^= chain[3];
        store_block(out, st);
        chain[0] = saved[0];
        chain[1] = saved[1];
        chain[2] = saved[2];
        chain[3] = saved[3];
    }
    store_block(iv, chain);
}

// Fetches the channel key on every call, so a newly loaded key takes effect with the next message.
void AesCbcEncrypt128(const uint8_t *in, uint8_t *out, int length)
{
    aes_schedule_t ctx;
    uint8_t iv[AES_BLOCK_SIZE] = {0};
    aes_set_key(&ctx, vek_channel_key(), 128);
    aes_cbc_encrypt(&ctx, iv, in, out, length);
}

// No chain survives between calls, so a message must be passed whole, from its first block, to
// reverse AesCbcEncrypt128.
void AesCbcDecrypt128(const uint8_t *in, uint8_t *out, int length)
{
    aes_schedule_t ctx;
    uint8_t iv[AES_BLOCK_SIZE] = {0};
    aes_set_key(&ctx, vek_channel_key(), 128);
    aes_cbc_decrypt(&ctx, iv, in, out, length);
}
