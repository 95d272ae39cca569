// The agent's AES and CBC code against the published vectors and against OpenSSL.
#include <openssl/evp.h>
#include <string.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek/aes.h"
#include "vek/channel_key.h"
#include "vek/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks the agent's AES code against vectors read from a text file, against OpenSSL on
// pseudo-random data, and against itself for in-place use, odd lengths and refused key sizes. Hex
// text becomes byte vectors, a key is expanded into a schedule, and that schedule goes to the
// single-block or CBC calls. The CBC calls write to the iv they are given, so a test needs a fresh
// copy of it before each pass. The channel wrappers take neither key nor iv and depend on the
// channel key held by the process.
bytes from_hex(const std::string &hex)
{
    bytes out;
    // Stops before an unpaired last digit: "abc" gives the single byte 0xab, and an empty string
    // gives no bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// An empty iv marks a single-block vector; the others are CBC vectors.
struct vector_t {
    std::string name;
    bytes key, iv, plain, cipher;
};

// A file that can't be opened gives an empty list, not a failure, so callers have to check how
// many vectors they got.
std::vector<vector_t> load_vectors()
{
    std::vector<vector_t> out;
    std::ifstream in(TEST_DATA_DIR "/aes.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, key, iv, plain, cipher;
        fields >> name >> key >> iv >> plain >> cipher;
        out.push_back({name, from_hex(key), iv == "-" ? bytes() : from_hex(iv), from_hex(plain), from_hex(cipher)});
    }
    return out;
}

aes_schedule_t schedule(const bytes &key)
{
    aes_schedule_t ctx;
    // The length is passed in bits, so 16 bytes become 128. An unsupported size would leave ctx
    // uninitialised, because aes_set_key then writes nothing.
    aes_set_key(&ctx, key.data(), (int)key.size() * 8);
    return ctx;
}

// OpenSSL's AES-CBC without padding, the independent reference.
bytes openssl_cbc(bool encrypt, const bytes &key, const bytes &iv, const bytes &in)
{
    // Every size other than 16 or 24 is taken as AES-256, which reads 32 key bytes, so callers
    // must pass one of the three real sizes.
    const EVP_CIPHER *cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // EVP_CipherUpdate may need up to one block more than its input, hence the 16 spare bytes; the
    // resize below drops what was not written.
    bytes out(in.size() + 16);
    int n = 0, tail = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0));
    // With padding on, OpenSSL would add a full block to input that already fills its blocks, and
    // the result would be 16 bytes longer than the agent's. Without it, the input must be a
    // multiple of 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), (int)in.size()));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail));
    out.resize((size_t)(n + tail));
    return out;
}

TEST(VekAes, PublishedVectorsEncryptAndDecrypt)
{
    std::vector<vector_t> vectors = load_vectors();
    ASSERT_EQ(8u, vectors.size()) << "tests/data/aes.txt";
    for (const vector_t &v : vectors) {
        SCOPED_TRACE(v.name);
        aes_schedule_t ctx = schedule(v.key);
        // AES uses 10, 12 or 14 rounds: a 16-byte key gives 16 / 4 + 6 = 10, a 32-byte key 32 / 4
        // + 6 = 14.
        ASSERT_EQ((int)v.key.size() / 4 + 6, ctx.rounds);
        bytes out(v.plain.size());
        if (v.iv.empty()) {
            aes_encrypt(&ctx, v.plain.data(), out.data());
            EXPECT_EQ(v.cipher, out);
            aes_decrypt(&ctx, v.cipher.data(), out.data());
            EXPECT_EQ(v.plain, out);
            continue;
        }
        bytes iv = v.iv;
        aes_cbc_encrypt(&ctx, iv.data(), v.plain.data(), out.data(), (int)v.plain.size());
        EXPECT_EQ(v.cipher, out);
        EXPECT_EQ(bytes(v.cipher.end() - 16, v.cipher.end()), iv) << "iv holds the last ciphertext block";
        // Encryption has replaced iv with the last ciphertext block, so decryption needs the
        // vector's own iv again.
        iv = v.iv;
        aes_cbc_decrypt(&ctx, iv.data(), v.cipher.data(), out.data(), (int)v.cipher.size());
        EXPECT_EQ(v.plain, out);
        EXPECT_EQ(bytes(v.cipher.end() - 16, v.cipher.end()), iv);
    }
}

TEST(VekAes, ChannelWrappersUseTheDefaultKeyAndAZeroVector)
{
    // A key loaded earlier in the same process would otherwise still be in use.
    vek_channel_key_reset();
    int channel_vectors = 0;
    for (const vector_t &v : load_vectors()) {
        if (v.name.rfind("channel-", 0) != 0)
            continue;
        SCOPED_TRACE(v.name);
        ++channel_vectors;
        // Stops here on a wrong key, which would otherwise show only as unexplained ciphertext
        // differences.
        ASSERT_EQ(bytes(vek_channel_key(), vek_channel_key() + VEK_KEY_SIZE), v.key);
        bytes out(v.plain.size());
        AesCbcEncrypt128(v.plain.data(), out.data(), (int)v.plain.size());
        EXPECT_EQ(v.cipher, out);
        // Each call starts from the zero vector again.
        AesCbcEncrypt128(v.plain.data(), out.data(), (int)v.plain.size());
        EXPECT_EQ(v.cipher, out);
        AesCbcDecrypt128(v.cipher.data(), out.data(), (int)v.cipher.size());
        EXPECT_EQ(v.plain, out);
    }
    // Without this count the test would pass with nothing checked if no name began with
    // "channel-".
    EXPECT_EQ(4, channel_vectors);
}

TEST(VekAes, AgreesWithOpenSslForEveryKeySizeAndLength)
{
    // The fixed seed gives the same keys and texts on each run, so a failure can be repeated.
    std::mt19937 rng(7329);
    for (int key_bytes : {16, 24, 32}) {
        for (int blocks = 1; blocks <= 40; blocks += 3) {
            SCOPED_TRACE(testing::Message() << key_bytes * 8 << " bits, " << blocks << " blocks");
            bytes key(key_bytes), iv(16), plain((size_t)blocks * 16);
            for (auto *b : {&key, &iv, &plain})
                for (uint8_t &c : *b)
                    c = (uint8_t)rng();
            aes_schedule_t ctx = schedule(key);
            // The agent's call changes chain, while iv stays as it was for OpenSSL and for the
            // decryption.
            bytes out(plain.size()), chain = iv;
            aes_cbc_encrypt(&ctx, chain.data(), plain.data(), out.data(), (int)plain.size());
            ASSERT_EQ(openssl_cbc(true, key, iv, plain), out);
            bytes back(plain.size());
            chain = iv;
            aes_cbc_decrypt(&ctx, chain.data(), out.data(), back.data(), (int)out.size());
            ASSERT_EQ(plain, back);
        }
    }
}

TEST(VekAes, PartialLastBlockIsProcessedWhole)
{
    aes_schedule_t ctx = schedule(bytes(vek_channel_key(), vek_channel_key() + 16));
    // The 0x5A fill shows whether anything is written to the third block.
    bytes in(48, 0xEE), out(48, 0x5A), ref(32, 0), iv(16, 0);
    memcpy(in.data(), "nvram set SSID abc", 18);
    memset(in.data() + 18, 0, 14); // the request text with its zero padding
    // 20 bytes are one block and 4 bytes more. The second block is read and written whole, so both
    // buffers need room for 32 bytes.
    aes_cbc_encrypt(&ctx, iv.data(), in.data(), out.data(), 20);
    EXPECT_EQ(bytes(out.begin() + 32, out.end()), bytes(16, 0x5A)) << "nothing past the second block";
    EXPECT_EQ(from_hex("bfbc0f4a8fe2d4310db0a871ac369b27756640ec03c3afc3ef353d970c36b25a"),
              bytes(out.begin(), out.begin() + 32));

    // A 20-byte datagram: its second block is completed with 12 zero bytes.
    bytes datagram(out.begin(), out.begin() + 20);
    bytes completed = datagram;
    completed.resize(32, 0);
    bytes expected(32);
    iv.assign(16, 0);
    aes_cbc_decrypt(&ctx, iv.data(), completed.data(), expected.data(), 32);
    char text[VEK_TEXT_SIZE];
    ASSERT_EQ(0, vek_wire_open(datagram.data(), 20, text));
    EXPECT_EQ(0, memcmp(text, expected.data(), 32));
    // Only the first block can be compared with the text. The second lost 12 of its 16 ciphertext
    // bytes and decrypts to something else, the same in both results.
    EXPECT_EQ(std::string("nvram set SSID abc").substr(0, 16), std::string(text, 16));
}

TEST(VekAes, NothingProcessedForZeroOrNegativeLength)
{
    aes_schedule_t ctx = schedule(bytes(16, 1));
    bytes in(16, 3), out(16, 9), iv(16, 4);
    aes_cbc_encrypt(&ctx, iv.data(), in.data(), out.data(), 0);
    aes_cbc_decrypt(&ctx, iv.data(), in.data(), out.data(), -16);
    EXPECT_EQ(bytes(16, 9), out);
    EXPECT_EQ(bytes(16, 4), iv);
}

TEST(VekAes, InPlaceRoundTrips)
{
    std::mt19937 rng(1);
    for (int length : {16, 32, 2096}) {
        SCOPED_TRACE(length);
        bytes original((size_t)length);
        for (uint8_t &c : original)
            c = (uint8_t)rng();
        bytes buf = original;
        AesCbcEncrypt128(buf.data(), buf.data(), length);
        bytes separate(buf.size());
        AesCbcEncrypt128(original.data(), separate.data(), length);
        EXPECT_EQ(separate, buf) << "in place gives the same as separate buffers";
        // Decrypting in place has to keep each ciphertext block before overwriting it, since the
        // next block is combined with it.
        AesCbcDecrypt128(buf.data(), buf.data(), length);
        EXPECT_EQ(original, buf);

        aes_schedule_t ctx = schedule(bytes(32, 0x42));
        bytes iv(16, 0x17);
        aes_cbc_encrypt(&ctx, iv.data(), buf.data(), buf.data(), length);
        EXPECT_NE(original, buf);
        iv.assign(16, 0x17);
        aes_cbc_decrypt(&ctx, iv.data(), buf.data(), buf.data(), length);
        EXPECT_EQ(original, buf);
        // These calls take no length and work on one block, so only the first 16 bytes of buf
        // change and change back.
        aes_encrypt(&ctx, buf.data(), buf.data());
        aes_decrypt(&ctx, buf.data(), buf.data());
        EXPECT_EQ(original, buf);
    }
}

TEST(VekAes, UnsupportedKeySizeLeavesTheScheduleAsItWas)
{
    aes_schedule_t ctx, before;
    // A known pattern over the whole structure lets memcmp notice a write to any field.
    memset(&ctx, 0xA5, sizeof(ctx));
    before = ctx;
    uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int bits : {64, 0, 129, 512}) {
        aes_set_key(&ctx, key, bits);
        EXPECT_EQ(0, memcmp(&ctx, &before, sizeof(ctx))) << bits;
    }
}

} // namespace
