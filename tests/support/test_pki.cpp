/*
 * Builds a short certificate chain with OpenSSL and saves it as PEM. make_server_pki drives the
 * rest: it makes two keys, signs a CA with its own key, signs a server certificate with that CA
 * and writes three files. Failures travel as null pointers or false, and the owning pointers free
 * the OpenSSL objects and close the files on every return path.
 */
#include "tests/support/test_pki.h"

#include <stdio.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace test_pki {

namespace {

struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

// X509_add_ext stores a copy, so the extension made here is freed whether or not it was added;
// freeing null is harmless.
bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

} // namespace

key_ptr new_key() { return key_ptr(EVP_EC_gen("P-256")); }

cert_ptr make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, bool ca)
{
    cert_ptr cert(X509_new());
    static long serial = 1;
    if (!cert || !key)
        return nullptr;
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // The subject is already set at this point, so a self-signed certificate can copy its issuer
    // name from itself.
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    X509_set_pubkey(cert.get(), key);
    bool ok = ca ? add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                       add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                 : add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
                       add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Signing comes last because the signature covers every field set above; X509_sign returns the
    // signature's length, or 0 on failure.
    if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

bool write_cert(const std::string &path, X509 *cert)
{
    file_ptr file(fopen(path.c_str(), "w"));
    return file && cert && PEM_write_X509(file.get(), cert) == 1;
}

bool write_key(const std::string &path, EVP_PKEY *key)
{
    file_ptr file(fopen(path.c_str(), "w"));
    return file && key && PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool make_server_pki(const std::string &ca_path, const std::string &cert_path, const std::string &key_path)
{
    key_ptr ca_key = new_key();
    key_ptr key = new_key();
    cert_ptr ca = make_cert(ca_key.get(), "test CA", nullptr, ca_key.get(), true);
    // Without this check a failed CA would pass a null issuer, and make_cert would treat the
    // server certificate as self-signed.
    cert_ptr cert = ca ? make_cert(key.get(), "localhost", ca.get(), ca_key.get(), false) : nullptr;
    return cert && write_cert(ca_path, ca.get()) && write_cert(cert_path, cert.get()) &&
           write_key(key_path, key.get());
}

} // namespace test_pki
