// The device's TLS server certificate: loaded from the device root, made on first use.
//
// "/etc/ssl/portal.key" holds a P-256 key (PEM, mode 0600) and "/etc/ssl/portal.crt" a
// self-signed certificate for it (PEM, ten years).  When either file is missing or the two
// do not belong together, a new pair is made and written (each file through a temporary
// file and a rename, so a reader never sees half a file).

#include "platform/host/https_internal.h"

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/log.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>

namespace https_host {
namespace {

constexpr long kCertValidSeconds = 10L * 365 * 24 * 3600;
constexpr const char *kCertPath = "/etc/ssl/portal.crt";
constexpr const char *kKeyPath = "/etc/ssl/portal.key";

struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;

void log_ssl_error(const char *what)
{
    unsigned long err = ERR_get_error();
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    prod_debug(__func__, __LINE__, PROD_DBG_ERROR, "https", "%s: %s", what, text);
    ERR_clear_error();
}

// The PEM text that `write` puts into a memory BIO; empty on failure.
template <typename Write>
std::string pem_text(Write write)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        return std::string();
    char *data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, (size_t)length) : std::string();
}

bool make_key_pair(const std::string &cert_path, const std::string &key_path)
{
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(X509_new());
    Owned<BIGNUM> serial(BN_new());
    if (!key || !cert || !serial)
        return false;
    X509_NAME *name = X509_get_subject_name(cert.get());
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertValidSeconds) != nullptr &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("portal"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok)
        return false;
    std::string key_pem = pem_text([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    std::string cert_pem = pem_text([&](BIO *bio) { return PEM_write_bio_X509(bio, cert.get()); });
    return !key_pem.empty() && !cert_pem.empty() && host::write_file_atomic(key_path, key_pem, 0600) &&
           host::write_file_atomic(cert_path, cert_pem, 0644);
}

bool load_pair(SSL_CTX *ctx, const std::string &cert_path, const std::string &key_path)
{
    ERR_set_mark();
    bool ok = SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1;
    ERR_pop_to_mark();
    return ok;
}

SSL_CTX *make_context()
{
    std::string cert_path = dev_path(kCertPath);
    std::string key_path = dev_path(kKeyPath);
    if (cert_path.empty() || key_path.empty())
        return nullptr;
    Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        log_ssl_error("cannot make the TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Each client gets one answer and goes: no session is kept for it to come back to
    // (a flood of clients would otherwise leave their sessions in memory for minutes).
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    if (!load_pair(ctx.get(), cert_path, key_path)) {
        if (!make_key_pair(cert_path, key_path)) {
            log_ssl_error("cannot make the server certificate");
            return nullptr;
        }
        prod_debug(__func__, __LINE__, PROD_DBG_INFO, "https", "made a new server certificate %s", kCertPath);
        if (!load_pair(ctx.get(), cert_path, key_path)) {
            log_ssl_error("cannot load the server certificate");
            return nullptr;
        }
    }
    return ctx.release();
}

} // namespace

SSL_CTX *server_context()
{
    static std::mutex mutex;
    static SSL_CTX *ctx = nullptr; // lives as long as the process
    std::lock_guard<std::mutex> lock(mutex);
    if (!ctx)
        ctx = make_context();
    return ctx;
}

} // namespace https_host
