// Certificates for tests of TLS peers: a test CA made in the test, and server
// certificates of it for the loopback address.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace test_pki {

struct pki_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, pki_free>;
using cert_ptr = std::unique_ptr<X509, pki_free>;

// A new P-256 key.
key_ptr new_key();
// A certificate of `key` named `cn`, valid from an hour ago for a day, signed by
// `issuer`/`issuer_key` (self-signed when `issuer` is null): a CA certificate when `ca`,
// else a server certificate for "127.0.0.1" and "localhost".  Null on failure.
cert_ptr make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, bool ca);
// Writes a certificate or a private key as PEM; false on failure.
bool write_cert(const std::string &path, X509 *cert);
bool write_key(const std::string &path, EVP_PKEY *key);
// A test CA in `ca_path` and a server certificate of it, with its key, in `cert_path` and
// `key_path`; false on failure.
bool make_server_pki(const std::string &ca_path, const std::string &cert_path, const std::string &key_path);

} // namespace test_pki
