// Parser of one HTTP/1.x request as the HTTPS server receives it.
//
// Taken: a request line "METHOD /path[?query] HTTP/1.0|1.1", header lines ending in CRLF
// (or a bare LF), an empty line, and a body of Content-Length bytes.  Refused: anything
// else, including control characters in the target or a header value, more than one
// Host or Content-Length, Transfer-Encoding, and texts longer than their fields.

#include "platform/host/https_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace https_host {
namespace {

// Parses the bytes received so far from the first byte on, and keeps nothing between calls, so a
// caller simply calls again with a longer buffer. parse_request cuts the buffer into lines with
// next_line, gives the first to parse_request_line, and passes the values of Host and
// Content-Length to parse_host and parse_length. The helpers read [begin, end) ranges, leave the
// buffer unchanged and copy texts into fixed fields of the request. A broken rule ends the parse
// as Invalid at once, even if the rest has not arrived.
constexpr int kDefaultPort = 443;

bool is_token_char(unsigned char c)
{
    // strchr also finds the terminating zero of its set, so without the test for 0 a zero byte
    // would pass as a token character.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Takes an unsigned char so that bytes from 0x80 up pass; as negative chars they would fall below
// 0x20.
bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Copies [begin, end) into a field of `size` bytes; false when it does not fit.
bool copy_field(const char *begin, const char *end, char *field, size_t size)
{
    size_t n = (size_t)(end - begin);
    // Equality fails too, because the terminator needs a byte: a field of 16 holds 15 characters.
    if (n >= size)
        return false;
    memcpy(field, begin, n);
    field[n] = '\0';
    return true;
}

// One line [begin, end) without its line end; `next` is where the following line starts.
// False when no line end is in [begin, limit).
bool next_line(const char *begin, const char *limit, const char **end, const char **next)
{
    const char *lf = static_cast<const char *>(memchr(begin, '\n', (size_t)(limit - begin)));
    // Only one CR before the LF is dropped; an earlier one stays in the line and fails the later
    // character checks.
    if (!lf)
        return false;
    *next = lf + 1;
    *end = (lf > begin && lf[-1] == '\r') ? lf - 1 : lf;
    return true;
}

bool parse_request_line(const char *begin, const char *end, https_req_t *req)
{
    const char *sp1 = static_cast<const char *>(memchr(begin, ' ', (size_t)(end - begin)));
    if (!sp1 || sp1 == begin)
        return false;
    for (const char *p = begin; p < sp1; p++)
        if (!is_token_char((unsigned char)*p))
            return false;
    if (!copy_field(begin, sp1, req->method, sizeof req->method))
        return false;

    const char *target = sp1 + 1;
    const char *sp2 = static_cast<const char *>(memchr(target, ' ', (size_t)(end - target)));
    if (!sp2 || target == sp2 || *target != '/')
        return false;
    for (const char *p = target; p < sp2; p++)
        if (is_ctl((unsigned char)*p))
            return false;
    if (!copy_field(target, sp2, req->url, sizeof req->url))
        return false;
    // For "/a?b=1" `url` keeps the whole text and `uri` gets "/a".
    const char *query = static_cast<const char *>(memchr(target, '?', (size_t)(sp2 - target)));
    if (!copy_field(target, query ? query : sp2, req->uri, sizeof req->uri))
        return false;

    // The length is tested before memcmp reads eight bytes; a further space or trailing text makes
    // it differ from 8.
    size_t version_len = (size_t)(end - (sp2 + 1));
    return version_len == 8 && (memcmp(sp2 + 1, "HTTP/1.1", 8) == 0 || memcmp(sp2 + 1, "HTTP/1.0", 8) == 0);
}

// "host", "host:port", "[v6]" or "[v6]:port".
bool parse_host(const char *begin, const char *end, https_req_t *req)
{
    if (begin == end)
        return false;
    const char *host_end = end;
    if (*begin == '[') {
        const char *close = static_cast<const char *>(memchr(begin, ']', (size_t)(end - begin)));
        if (!close)
            return false;
        // The brackets stay in the name: "[::1]:8443" gives "[::1]" and port 8443.
        host_end = close + 1;
        if (host_end != end && *host_end != ':')
            return false;
    } else {
        const char *colon = static_cast<const char *>(memchr(begin, ':', (size_t)(end - begin)));
        if (colon)
            host_end = colon;
    }
    if (host_end == begin || !copy_field(begin, host_end, req->hostname, sizeof req->hostname))
        return false;
    // Without a port, `req->port` keeps the default that parse_request set before the headers.
    if (host_end == end)
        return true;
    const char *digits = host_end + 1;
    // Five digits at most keep the sum within 99999, so it cannot overflow before the range check.
    if (digits == end || end - digits > 5)
        return false;
    int port = 0;
    for (const char *p = digits; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        port = port * 10 + (*p - '0');
    }
    if (port < 1 || port > 65535)
        return false;
    req->port = port;
    return true;
}

bool parse_length(const char *begin, const char *end, size_t *length)
{
    // Nine digits at most keep the value below 10^9, which fits size_t; parse_request applies the
    // real size limit.
    if (begin == end || end - begin > 9)
        return false;
    size_t n = 0;
    for (const char *p = begin; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (size_t)(*p - '0');
    }
    *length = n;
    return true;
}

bool name_is(const char *begin, const char *end, const char *name)
{
    // Equal lengths are required first, so "Hostname" does not match "Host" and the comparison
    // stays inside the range.
    size_t n = strlen(name);
    return (size_t)(end - begin) == n && strncasecmp(begin, name, n) == 0;
}

} // namespace

ParseResult parse_request(char *buf, size_t length, const char *local_host, https_req_t *req)
{
    const char *limit = buf + length;
    // Line ends are looked for only in the first kMaxHeaderBytes, so body bytes already received
    // do not widen the room for headers.
    const char *header_limit = buf + (length < kMaxHeaderBytes ? length : kMaxHeaderBytes);
    const char *line_end;
    const char *next;

    // Clears what an earlier, incomplete attempt left; the fields count only after Complete.
    memset(req, 0, sizeof *req);
    if (!next_line(buf, header_limit, &line_end, &next))
        return length >= kMaxHeaderBytes ? ParseResult::Invalid : ParseResult::Incomplete;
    if (!parse_request_line(buf, line_end, req))
        return ParseResult::Invalid;
    snprintf(req->protocol, sizeof req->protocol, "https");
    req->port = kDefaultPort;

    bool have_host = false;
    bool have_length = false;
    size_t content_len = 0;
    for (;;) {
        const char *begin = next;
        // With 8191 bytes and no empty line yet, more may help; from 8192 on the header block can
        // no longer fit.
        if (!next_line(begin, header_limit, &line_end, &next))
            return length >= kMaxHeaderBytes ? ParseResult::Invalid : ParseResult::Incomplete;
        if (line_end == begin)
            break; // the empty line ends the headers
        const char *colon = static_cast<const char *>(memchr(begin, ':', (size_t)(line_end - begin)));
        if (!colon || colon == begin)
            return ParseResult::Invalid;
        // A space before the colon or a folded line starting with a blank fails here.
        for (const char *p = begin; p < colon; p++)
            if (!is_token_char((unsigned char)*p))
                return ParseResult::Invalid;
        const char *value = colon + 1;
        const char *value_end = line_end;
        while (value < value_end && (*value == ' ' || *value == '\t'))
            value++;
        while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t'))
            value_end--;
        for (const char *p = value; p < value_end; p++)
            if (is_ctl((unsigned char)*p) && *p != '\t')
                return ParseResult::Invalid;

        if (name_is(begin, colon, "Host")) {
            if (have_host || !parse_host(value, value_end, req))
                return ParseResult::Invalid;
            have_host = true;
        } else if (name_is(begin, colon, "Content-Length")) {
            if (have_length || !parse_length(value, value_end, &content_len))
                return ParseResult::Invalid;
            have_length = true;
        } else if (name_is(begin, colon, "Transfer-Encoding")) {
            // Refused whatever its value, so Content-Length alone decides where the body ends.
            return ParseResult::Invalid;
        }
    }
    if (!have_host && !copy_field(local_host, local_host + strlen(local_host), req->hostname, sizeof req->hostname))
        return ParseResult::Invalid;

    size_t header_len = (size_t)(next - buf);
    // `header_len` is at most 8192, so the subtraction cannot wrap: after 200 header bytes a body
    // may have 16184. An oversized body is refused before it arrives.
    if (content_len > kMaxRequestBytes - header_len)
        return ParseResult::Invalid;
    // Without Content-Length this is never true, and bytes beyond the body are ignored.
    if ((size_t)(limit - next) < content_len)
        return ParseResult::Incomplete;
    req->buf = buf;
    req->header_len = (int)header_len;
    req->content = buf + header_len;
    req->content_len = (int)content_len;
    return ParseResult::Complete;
}

} // namespace https_host
