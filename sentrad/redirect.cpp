// The HTTPS redirect servers ("redirect5" and "https2http").

#include "sentrad/redirect.h"

#include <arpa/inet.h>
#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/log.h"
#include "platform/util.h"
#include "sentrad/portal.h"
#include "tables/readers.h"

namespace {

constexpr uint16_t kRedirectPort = 4434;
constexpr uint16_t kPagePort = 443;
constexpr const char *kPageFile = "/webroot/portal_https2http.html";
constexpr const char *kDefaultPortalIp = "192.168.244.244";
// Room for the status line and the Content-Length header of the page answer.
constexpr size_t kPageHeaderRoom = 63;

// Every redirect takes the next value; the first carries 1.
std::atomic<int> g_rd_count{0};

// A new text formatted by `format`, or null (out of memory or a formatting error).
__attribute__((format(printf, 1, 2))) portal_buf_t format_new(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int needed = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (needed < 0)
        return nullptr;
    portal_buf_t text(static_cast<char *>(malloc((size_t)needed + 1)));
    if (!text)
        return nullptr;
    va_start(args, format);
    int written = vsnprintf(text.get(), (size_t)needed + 1, format, args);
    va_end(args);
    if (written != needed)
        return nullptr;
    return text;
}

void send_response(https_conn_t *peer, const char *response, size_t length)
{
    if (get_dbg_level("portal") > PROD_DBG_DEBUG)
        prod_hexdump("sending", response, length);
    https_send(peer, response, (int)length);
}

} // namespace

int portal_rd_serve(const char *thread_name, uint16_t port, https_handler_t handler)
{
    set_thread_name("%s", thread_name);
    return https_run_server("*", port, handler);
}

void *portal_run_rd_server6(void *arg)
{
    portal_rd_serve("redirect5", kRedirectPort, portal_https_rd);
    return nullptr;
}

void *portal_run_rd_server2(void *arg)
{
    portal_rd_serve("https2http", kPagePort, portal_https_to_http);
    return nullptr;
}

void portal_rd_address(char (&address)[16])
{
    if (get_portal_ip(address) != 1)
        snprintf(address, sizeof address, "%s", kDefaultPortalIp);
}

portal_buf_t portal_rd_response(const https_req_t *req, int rd, const char *portal_ip, const char *page,
                                size_t *length)
{
    portal_buf_t requested = format_new("%s://%s:%u%s", req->protocol, req->hostname, (unsigned)req->port, req->url);
    if (!requested)
        return nullptr;
    // Only the encoded form may reach the Location header: raw request text could end
    // the header or the link early.
    portal_buf_t data(url_encode(requested.get()));
    if (!data)
        return nullptr;
    portal_buf_t body = format_new("<html><head></head><body>This document has moved to "
                                   "<a href=\"http://%s/%s?data=%s&rd=%d\">here</a>.</body></html>",
                                   portal_ip, page, data.get(), rd);
    if (!body)
        return nullptr;
    // The server closes the connection after the answer, and says so: a client that took
    // it for kept would send its next request into the closing connection.
    portal_buf_t response = format_new("HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\n"
                                       "Location: http://%s/%s?data=%s&rd=%d\r\nContent-Length: %d\r\n"
                                       "Connection: close\r\n\r\n%s",
                                       portal_ip, page, data.get(), rd, (int)strlen(body.get()), body.get());
    if (response)
        *length = strlen(response.get());
    return response;
}

portal_buf_t portal_page_response(const char *page, size_t length, size_t *response_length)
{
    size_t size = length + kPageHeaderRoom;
    portal_buf_t response(static_cast<char *>(malloc(size)));
    if (!response)
        return nullptr;
    int header = snprintf(response.get(), size, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", (int)length);
    if (header < 0 || (size_t)header + length >= size)
        return nullptr;
    // The page is copied as bytes, so that a NUL in the file cannot make the body
    // shorter than its Content-Length.
    memcpy(response.get() + header, page, length);
    *response_length = (size_t)header + length;
    return response;
}

void portal_https_rd(uint16_t port_redirect, https_conn_t *peer, https_req_t *req)
{
    PROD_DBG("portal", "auth redirect port %d", port_redirect);
    int rd = g_rd_count.fetch_add(1) + 1;
    char client[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer->addr.sin_addr, client, sizeof client);
    PROD_DBG("portal", "redirecting %s:%u ...", client, (unsigned)ntohs(peer->addr.sin_port));

    char portal_ip[16];
    portal_rd_address(portal_ip);
    size_t length = 0;
    portal_buf_t response = portal_rd_response(req, rd, portal_ip, get_portal_rd_url(), &length);
    if (!response) {
        PROD_ERR("portal", "out of memory");
        return;
    }
    send_response(peer, response.get(), length);
}

void portal_https_to_http(uint16_t port_redirect, https_conn_t *peer, https_req_t *req)
{
    char *content = nullptr;
    size_t length = 0;
    int read_ok = get_file_content(kPageFile, &content, &length);
    portal_buf_t page(content);
    portal_buf_t response;
    size_t response_length = 0;
    if (read_ok && page)
        response = portal_page_response(page.get(), length, &response_length);
    if (!response) {
        PROD_ERR("portal", "out of memory");
        return;
    }
    send_response(peer, response.get(), response_length);
}
