// Certificates for the device's host names, issued by the device's own certificate
// authority (platform/host/https_cert.h), in a temporary device root: what a client that
// trusts the authority accepts, and that a pair put in place by a venue is kept.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/host_files.h"
#include "platform/host/https_cert.h"
#include "tests/support/temp_device_root.h"

namespace {

struct x509_free {
    void operator()(X509 *c) const { X509_free(c); }
    void operator()(X509_STORE *s) const { X509_STORE_free(s); }
    void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
    void operator()(BIO *b) const { BIO_free(b); }
};
template <typename T> using owned = std::unique_ptr<T, x509_free>;

owned<X509> parse(const std::string &pem)
{
    owned<BIO> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    return owned<X509>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Whether `cert` verifies for TLS servers against the anchor `ca` alone.
bool verifies(X509 *cert, X509 *ca)
{
    owned<X509_STORE> store(X509_STORE_new());
    owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1)
        return false;
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    return X509_verify_cert(ctx.get()) == 1;
}

std::string file(const std::string &device_path)
{
    std::string text;
    host::read_file(test_root::device_root() + device_path, 1 << 20, text);
    return text;
}

TEST(HttpsCert, IssuedForTheHostNamesByTheDevicesAuthorityAndKeptThen)
{
    std::string cert_pem, key_pem;
    ASSERT_TRUE(https_host::issued_pair("/etc/ssl/web.crt", "/etc/ssl/web.key", {"portal.login", "wifi.login"},
                                        &cert_pem, &key_pem));
    EXPECT_EQ(cert_pem, file("/etc/ssl/web.crt"));
    EXPECT_NE(key_pem.find("PRIVATE KEY"), std::string::npos);
    owned<X509> cert = parse(cert_pem), ca = parse(file("/etc/ssl/ca.crt"));
    ASSERT_TRUE(cert && ca);
    EXPECT_TRUE(verifies(cert.get(), ca.get()));
    for (const char *name : {"portal.login", "wifi.login"})
        EXPECT_EQ(X509_check_host(cert.get(), name, 0, 0, nullptr), 1) << name;
    EXPECT_NE(X509_check_host(cert.get(), "internet.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ca(cert.get()), 0) << "the server's certificate is no authority";

    // A second start keeps the pair; another server's certificate comes from the same
    // authority.
    std::string again_cert, again_key;
    ASSERT_TRUE(https_host::issued_pair("/etc/ssl/web.crt", "/etc/ssl/web.key", {"portal.login"}, &again_cert,
                                        &again_key));
    EXPECT_EQ(again_cert, cert_pem);
    EXPECT_EQ(again_key, key_pem);
    std::string other_cert, other_key;
    ASSERT_TRUE(https_host::issued_pair("/etc/ssl/other.crt", "/etc/ssl/other.key", {"other.login"}, &other_cert,
                                        &other_key));
    owned<X509> other = parse(other_cert);
    ASSERT_TRUE(other);
    EXPECT_TRUE(verifies(other.get(), ca.get()));

    // A venue's own pair (here: the other one) put in place is kept as it is; a key that
    // does not belong to the certificate is replaced by a new pair.
    ASSERT_TRUE(host::write_file_atomic(test_root::device_root() + "/etc/ssl/web.crt", other_cert));
    ASSERT_TRUE(host::write_file_atomic(test_root::device_root() + "/etc/ssl/web.key", other_key, 0600));
    ASSERT_TRUE(https_host::issued_pair("/etc/ssl/web.crt", "/etc/ssl/web.key", {"portal.login"}, &again_cert,
                                        &again_key));
    EXPECT_EQ(again_cert, other_cert) << "the venue's certificate";
    ASSERT_TRUE(host::write_file_atomic(test_root::device_root() + "/etc/ssl/web.key", key_pem, 0600));
    ASSERT_TRUE(https_host::issued_pair("/etc/ssl/web.crt", "/etc/ssl/web.key", {"portal.login"}, &again_cert,
                                        &again_key));
    EXPECT_NE(again_cert, other_cert);
    EXPECT_NE(again_key, key_pem);
    owned<X509> renewed = parse(again_cert);
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(verifies(renewed.get(), ca.get()));
}

} // namespace
