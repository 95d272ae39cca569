// Certificates of the device's own servers for their host names (platform/host/https_cert.cpp).
#pragma once

#include <string>
#include <vector>

namespace https_host {

// The PEM texts of a certificate for the host `names` and its key, from the device files
// `cert_file` and `key_file` (device paths).  A pair there that belongs together is kept
// as it is (a venue's own certificate); otherwise a new P-256 key and a certificate for
// the names (the first its subject, all of them its subject alternative names) issued by
// the device's certificate authority ("/etc/ssl/ca.crt", made on first use) are written
// there first.  False when there is no usable pair.
bool issued_pair(const char *cert_file, const char *key_file, const std::vector<std::string> &names,
                 std::string *cert_pem, std::string *key_pem);

} // namespace https_host
