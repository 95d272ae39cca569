// HTTPS library: a small server for the redirect servers, and the client for the local
// notifications and the SMS gateways.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssl_st SSL;

// One client connection, owned by the library.
typedef struct {
    SSL *ssl;
    int fd;
    struct sockaddr_in addr;
} https_conn_t;

// One parsed request, owned by the library.  Texts are terminated; `content` points into
// `buf` (the raw request), `content_len` bytes.
typedef struct {
    char method[16];
    char protocol[8];   // scheme: "https"
    char hostname[256]; // from the Host header, without the port
    int port;           // from the Host header, else the scheme's default port
    char uri[2048];     // the path without the query
    char url[2048];     // the path with its query
    char *content;
    int header_len;
    int content_len;
    char *buf;
} https_req_t;

typedef void (*https_handler_t)(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);

// Sets up the library (client and server); non-zero on success.
int https_init(void);
// Listens on `address` ("*" for every local IPv4 address) and calls `handler` once per
// request, then closes the connection.  Returns only on a fatal error.
int https_run_server(const char *address, uint16_t port, https_handler_t handler);
// Sends `length` bytes on the connection; the number sent, or -1.
int https_send(https_conn_t *peer, const void *bytes, int length);

// Makes a POST to `url` (http:// or https://; certificates verified against the system
// trust store or the CA file of the setting "https.ca_file", a device path).  Returns the
// whole answer (status line, headers, empty line, body) as a new text the caller frees,
// or null.  Time-outs and limits: platform/host/https_client.cpp.
char *https_post(const char *url);

#ifdef __cplusplus
}
#endif
