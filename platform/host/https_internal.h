// Inner parts of the host HTTPS server, apart so that tests reach them without a socket.
#pragma once

#include "platform/https.h"

#include <stddef.h>

typedef struct ssl_ctx_st SSL_CTX;

namespace https_host {

// Largest request taken (request line, headers and body); a longer one is refused.
constexpr size_t kMaxRequestBytes = 16 * 1024;
// Largest header block (request line and headers, with the empty line).
constexpr size_t kMaxHeaderBytes = 8 * 1024;

enum class ParseResult { Complete, Incomplete, Invalid };

// Parses the raw request `buf` (`length` bytes, buf[length] == 0) as received over TLS.
// Complete: `req` is filled (its `buf` and `content` point into `buf`).  Incomplete: more
// bytes are needed.  Invalid: not an HTTP/1.x request this server takes.  Without a Host
// header the host is `local_host` (the address the client connected to).
ParseResult parse_request(char *buf, size_t length, const char *local_host, https_req_t *req);

// The TLS server context shared by every server of the process, with the device's
// certificate and key ("/etc/ssl/portal.crt" and "/etc/ssl/portal.key" under the device
// root; a self-signed pair is made when either is missing or they do not match).  Null
// when no usable context can be made.
SSL_CTX *server_context();

} // namespace https_host
