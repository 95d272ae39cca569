// meshkey: the pre-shared key of a node's backhaul, derived from its factory mesh key.
//
//   meshkey <file>    writes "<identity>:<key in hex>" to <file> (mode 600), as the
//                     broker's psk_file takes it
//
// The node is the folder DEVICE_ROOT names.  The identity is the factory "VQ_MESH_ID",
// the key HKDF-SHA256 of the factory "VQ_MESH_KEY" with the identity as salt, so that
// every node of one mesh (same identity and key) has the same key, and the factory key
// itself never reaches the broker.  The key is never printed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/cfg.h"

namespace {

constexpr size_t key_bytes = 32;
constexpr char info[] = "backhaul bridge psk";

bool derive(const std::string &secret, const std::string &salt, unsigned char *out, size_t out_len)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t len = out_len;
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char *>(salt.data()),
                                          (int)salt.size()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char *>(secret.data()),
                                         (int)secret.size()) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char *>(info), (int)strlen(info)) >
                  0 &&
              EVP_PKEY_derive(ctx, out, &len) > 0 && len == out_len;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// An identity the psk_file line can hold: printable, no ':' and no blank.
bool identity_ok(const char *id)
{
    if (!id[0])
        return false;
    for (const char *c = id; *c; c++)
        if (*c <= ' ' || *c > '~' || *c == ':')
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: meshkey <psk file>   (the node is the folder DEVICE_ROOT names)\n");
        return 2;
    }
    char id[65] = "", secret[129] = "";
    if (!ApmibGetValue("VQ_MESH_ID", id) || !identity_ok(id)) {
        fprintf(stderr, "meshkey: no usable mesh identity (factory key VQ_MESH_ID)\n");
        return 1;
    }
    if (!ApmibGetValue("VQ_MESH_KEY", secret) || strlen(secret) < 16) {
        fprintf(stderr, "meshkey: no mesh key of at least 16 characters (factory key VQ_MESH_KEY)\n");
        return 1;
    }
    unsigned char key[key_bytes];
    bool ok = derive(secret, id, key, sizeof(key));
    OPENSSL_cleanse(secret, sizeof(secret));
    if (!ok) {
        fprintf(stderr, "meshkey: cannot derive the key\n");
        return 1;
    }
    std::string line = std::string(id) + ":";
    for (unsigned char b : key) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", b);
        line += hex;
    }
    line += "\n";
    OPENSSL_cleanse(key, sizeof(key));
    unlink(argv[1]);
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0 && write(fd, line.data(), line.size()) == (ssize_t)line.size();
    if (fd >= 0)
        written = close(fd) == 0 && written;
    OPENSSL_cleanse(&line[0], line.size());
    if (!written) {
        fprintf(stderr, "meshkey: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
