// The device's TLS server certificate: loaded from the device root, made on first use.
//
// "/etc/ssl/portal.key" holds a P-256 key (PEM, mode 0600) and "/etc/ssl/portal.crt" a
// self-signed certificate for it (PEM, ten years).  When either file is missing or the two
// do not belong together, a new pair is made and written (each file through a temporary
// file and a rename, so a reader never sees half a file).
//
// issued_pair (https_cert.h) makes certificates for host names instead, issued by the
// device's own certificate authority: "/etc/ssl/ca.key" and "/etc/ssl/ca.crt" (P-256,
// ten years, made on first use), which a client that is to trust the device's servers
// takes as its anchor.

#include "platform/host/https_internal.h"
#include "platform/host/https_cert.h"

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
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <string>

namespace https_host {
namespace {

constexpr long kCertValidSeconds = 10L * 365 * 24 * 3600;
constexpr const char *kCertPath = "/etc/ssl/portal.crt";
constexpr const char *kKeyPath = "/etc/ssl/portal.key";
constexpr const char *kCaCertPath = "/etc/ssl/ca.crt";
constexpr const char *kCaKeyPath = "/etc/ssl/ca.key";
constexpr size_t kPemMax = 64 * 1024; // a certificate chain or key file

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

// A new certificate for `key`: version 3, a random serial, valid from a day ago for ten
// years, subject CN `name`; the caller sets its issuer, extensions and signature.
Owned<X509> new_cert(EVP_PKEY *key, const std::string &name)
{
    Owned<X509> cert(X509_new());
    Owned<BIGNUM> serial(BN_new());
    if (!cert || !serial)
        return nullptr;
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertValidSeconds) != nullptr &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0) == 1 &&
              X509_set_pubkey(cert.get(), key) == 1;
    return ok ? std::move(cert) : nullptr;
}

// Adds the extension `nid` with its configuration text `value` ("critical,CA:TRUE").
bool add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    bool ok = extension && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

bool write_pair(EVP_PKEY *key, X509 *cert, const std::string &cert_path, const std::string &key_path)
{
    std::string key_pem = pem_text([&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    std::string cert_pem = pem_text([&](BIO *bio) { return PEM_write_bio_X509(bio, cert); });
    return !key_pem.empty() && !cert_pem.empty() && host::make_parent_dirs(key_path) &&
           host::write_file_atomic(key_path, key_pem, 0600) && host::write_file_atomic(cert_path, cert_pem, 0644);
}

bool make_key_pair(const std::string &cert_path, const std::string &key_path)
{
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(key ? new_cert(key.get(), "portal") : nullptr);
    return cert && X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
           X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 && write_pair(key.get(), cert.get(), cert_path, key_path);
}

// The certificate and key of two PEM files, when both read and belong together.
bool read_pair(const std::string &cert_path, const std::string &key_path, Owned<X509> &cert, Owned<EVP_PKEY> &key)
{
    ERR_set_mark();
    Owned<BIO> cert_file(BIO_new_file(cert_path.c_str(), "r")), key_file(BIO_new_file(key_path.c_str(), "r"));
    cert.reset(cert_file ? PEM_read_bio_X509(cert_file.get(), nullptr, nullptr, nullptr) : nullptr);
    key.reset(key_file ? PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr) : nullptr);
    bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_pop_to_mark();
    return ok;
}

// The device's certificate authority, made when its files are missing or do not belong
// together.
bool device_ca(Owned<X509> &ca, Owned<EVP_PKEY> &ca_key)
{
    std::string cert_path = dev_path(kCaCertPath), key_path = dev_path(kCaKeyPath);
    if (read_pair(cert_path, key_path, ca, ca_key))
        return true;
    ca_key.reset(EVP_EC_gen("P-256"));
    ca = ca_key ? new_cert(ca_key.get(), "Portal device CA") : nullptr;
    bool ok = ca && X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1 &&
              add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
              add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0 &&
              write_pair(ca_key.get(), ca.get(), cert_path, key_path);
    if (ok)
        prod_debug(__func__, __LINE__, PROD_DBG_INFO, "https", "made the device's certificate authority %s", kCaCertPath);
    return ok;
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

bool issued_pair(const char *cert_file, const char *key_file, const std::vector<std::string> &names,
                 std::string *cert_pem, std::string *key_pem)
{
    std::string cert_path = dev_path(cert_file), key_path = dev_path(key_file);
    Owned<X509> cert;
    Owned<EVP_PKEY> key;
    if (names.empty() || cert_path.empty() || key_path.empty())
        return false;
    if (!read_pair(cert_path, key_path, cert, key)) {
        Owned<X509> ca;
        Owned<EVP_PKEY> ca_key;
        std::string alt_names;
        for (const std::string &name : names)
            alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
        key.reset(EVP_EC_gen("P-256"));
        cert = key ? new_cert(key.get(), names[0]) : nullptr;
        bool ok = cert && device_ca(ca, ca_key) &&
                  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) == 1 &&
                  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                  add_extension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
                  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
                  add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt_names) &&
                  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
                  X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0 &&
                  write_pair(key.get(), cert.get(), cert_path, key_path);
        if (!ok) {
            log_ssl_error("cannot issue a certificate");
            return false;
        }
        prod_debug(__func__, __LINE__, PROD_DBG_INFO, "https", "issued %s for %s", cert_file, alt_names.c_str());
    }
    return host::read_file(cert_path, kPemMax, *cert_pem) && host::read_file(key_path, kPemMax, *key_pem);
}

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
