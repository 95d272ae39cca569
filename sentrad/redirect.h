// The two HTTPS servers that answer the intercepted HTTPS requests of clients held by the
// portal: "redirect5" (port 4434) redirects every request to the portal login page with
// the address the client asked for; "https2http" (port 443) answers every request with
// the page "/webroot/portal_https2http.html".
//
// The thread bodies are started by the portal set-up; the handlers run on the HTTPS
// library's threads and keep no state but the redirect counter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <stdlib.h>

#include "platform/https.h"

void *portal_run_rd_server6(void *arg);
void *portal_run_rd_server2(void *arg);

void portal_https_rd(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);
void portal_https_to_http(uint16_t port_redirect, https_conn_t *peer, https_req_t *req);

// Steps of the above, apart for the tests.

// Names the calling thread and serves `port` with `handler`; returns when the server
// fails.
int portal_rd_serve(const char *thread_name, uint16_t port, https_handler_t handler);

struct portal_free {
    void operator()(char *p) const { free(p); }
};
using portal_buf_t = std::unique_ptr<char, portal_free>;

// The portal address the redirect names: "lan.portal_ip" when it is a dotted IPv4
// address, else "192.168.244.244".
void portal_rd_address(char (&address)[16]);

// The 302 answer (status, headers and body) for `req`, with the counter value `rd`, the
// portal address and the page path; `length` gets its size.  Null when out of memory,
// including when the requested address cannot be percent-encoded.
portal_buf_t portal_rd_response(const https_req_t *req, int rd, const char *portal_ip, const char *page,
                                size_t *length);

// The 200 answer carrying `length` bytes of `page`; `response_length` gets its size.
// Null when out of memory.
portal_buf_t portal_page_response(const char *page, size_t length, size_t *response_length);
