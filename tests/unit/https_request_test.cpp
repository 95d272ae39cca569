// The HTTPS server's request parser, fed hand-made bytes.

#include "platform/host/https_internal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using https_host::ParseResult;
using https_host::parse_request;

namespace {

// The bytes come in by value, so the parser gets a writable buffer of its own, and that copy dies
// on return. After this helper a test may use the result and the fields held in the record itself,
// but not pointers into the buffer such as buf.
ParseResult parse(std::string raw, https_req_t *req)
{
    // The fixed address is what a request without a Host header must show as its hostname.
    return parse_request(&raw[0], raw.size(), "10.0.0.1", req);
}

TEST(HttpsRequest, FillsTheFieldsThatRebuildTheAddress)
{
    // The port is 443 unless Host carries one. uri stops before the question mark and url keeps
    // the whole target, so "/x?" gives "/x" and "/x?". The colons inside a bracketed IPv6 host
    // must not be taken for the start of a port, and lines may end in a bare LF.
    const struct {
        const char *raw;
        const char *method, *hostname;
        int port;
        const char *uri, *url;
    } cases[] = {
        {"GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: www.example.com\r\n\r\n", "GET", "www.example.com", 443, "/a/b",
         "/a/b?x=1&y=2"},
        {"GET / HTTP/1.1\r\nhost:  example.org:8443 \r\n\r\n", "GET", "example.org", 8443, "/", "/"},
        {"HEAD /x? HTTP/1.0\nHost: [fe80::1]:444\n\n", "HEAD", "[fe80::1]", 444, "/x", "/x?"},
        {"GET /p HTTP/1.0\r\n\r\n", "GET", "10.0.0.1", 443, "/p", "/p"}, // no Host: the address connected to
        {"OPTIONS /q HTTP/1.1\r\nX-A: \"quoted\"\r\nHost: h\r\n\r\n", "OPTIONS", "h", 443, "/q", "/q"},
    };
    for (const auto &c : cases) {
        https_req_t req;
        // req starts without values, so its fields mean something only after Complete; the ASSERT
        // stops the test before they are compared.
        ASSERT_EQ(parse(c.raw, &req), ParseResult::Complete) << c.raw;
        EXPECT_STREQ(req.method, c.method) << c.raw;
        EXPECT_STREQ(req.protocol, "https") << c.raw;
        EXPECT_STREQ(req.hostname, c.hostname) << c.raw;
        EXPECT_EQ(req.port, c.port) << c.raw;
        EXPECT_STREQ(req.uri, c.uri) << c.raw;
        EXPECT_STREQ(req.url, c.url) << c.raw;
        EXPECT_EQ(req.content_len, 0) << c.raw;
        // No case has a body, so the header block with its blank line must be the whole input.
        EXPECT_EQ((size_t)req.header_len, strlen(c.raw)) << c.raw;
    }
}

TEST(HttpsRequest, WaitsForTheWholeBody)
{
    std::string head = "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n";
    https_req_t req;
    // The blank line that ends the headers has not come yet.
    EXPECT_EQ(parse("POST /f HTTP/1.1\r\nHost: a\r\n", &req), ParseResult::Incomplete);
    // Here the headers are whole, but only 3 of the 5 announced body bytes are there.
    EXPECT_EQ(parse(head + "abc", &req), ParseResult::Incomplete);
    std::string raw = head + "abcde";
    // Called without the helper, since content and buf are checked below and raw must still be
    // alive then.
    ASSERT_EQ(parse_request(&raw[0], raw.size(), "", &req), ParseResult::Complete);
    EXPECT_EQ(req.header_len, (int)head.size());
    EXPECT_EQ(req.content_len, 5);
    // The body is counted bytes, so it is compared by length and not as a C string.
    EXPECT_EQ(std::string(req.content, 5), "abcde");
    // The record points into the caller's buffer, so that buffer must outlive the use of the
    // request.
    EXPECT_EQ(req.buf, &raw[0]);
}

TEST(HttpsRequest, RefusesWhatItDoesNotTake)
{
    // Both lengths are one more than LongestFieldsFit accepts: 256 against 255 for the name, and 1
    // + 2047 = 2048 against 2047 for the target.
    const std::string long_name(256, 'h');
    const std::string long_url = "/" + std::string(2047, 'u');
    // Each input must be Invalid and not Incomplete, because more bytes could not mend it. A
    // Content-Length of 16384 is refused from the number alone, before a body byte arrives, and a
    // repeated Content-Length is refused even when both values agree.
    const std::string cases[] = {
        "\x16\x03\x01\x02\x05\x01\r\n\r\n",                          // TLS bytes where HTTP belongs
        "GET\r\n\r\n",                                                // no target
        "GET  / HTTP/1.1\r\n\r\n",                                    // empty method
        "G(T / HTTP/1.1\r\n\r\n",                                     // not a token
        "GET http://a/ HTTP/1.1\r\n\r\n",                             // absolute form
        "GET /a\x01 HTTP/1.1\r\n\r\n",                                // control character in the target
        "GET / HTTP/2.0\r\n\r\n",                                     // version
        "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",                       // bare CR in the Host
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",               // two Hosts
        "GET / HTTP/1.1\r\nHost: a:0\r\n\r\n",                        // port out of range
        "GET / HTTP/1.1\r\nHost: a:65536\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a:44x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: :443\r\n\r\n",                       // empty name
        "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: " + long_name + "\r\n\r\n",          // longer than its field
        "GET " + long_url + " HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
        "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nab",
        "POST / HTTP/1.1\r\nContent-Length: 16384\r\n\r\n",           // body past the request limit
        "GET / HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", // header block too long
        "GET / HTTP/1.1\r\nX: " + std::string(9000, 'x'),              // ... also while incomplete
    };
    for (const std::string &c : cases) {
        https_req_t req;
        EXPECT_EQ(parse(c, &req), ParseResult::Invalid) << c.substr(0, 60);
    }
}

TEST(HttpsRequest, LongestFieldsFit)
{
    // The ":65535" that follows in the Host header does not count towards the 255 characters of
    // the name.
    const std::string name(255, 'h');
    const std::string url = "/" + std::string(2046, 'u');
    https_req_t req;
    ASSERT_EQ(parse("GET " + url + " HTTP/1.1\r\nHost: " + name + ":65535\r\n\r\n", &req), ParseResult::Complete);
    EXPECT_EQ(std::string(req.hostname), name);
    EXPECT_EQ(std::string(req.url), url);
    EXPECT_EQ(req.port, 65535);
}

// Random bytes and random cuts of a valid request never read past the buffer (the
// sanitizer build checks) and never pass for a request with an empty target.
TEST(HttpsRequest, RandomInputIsHandled)
{
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    const std::string valid = "GET /path?q=1 HTTP/1.1\r\nHost: example.com:8443\r\nContent-Length: 3\r\n\r\nabc";
    for (int i = 0; i < 20000; i++) {
        // With the 1 added, the cut can keep anything from no bytes to the full request.
        std::string raw = valid.substr(0, rng() % (valid.size() + 1));
        // Up to three bytes are overwritten. An empty string is left out because the modulo by its
        // size would divide by zero.
        for (int flips = rng() % 4; flips > 0 && !raw.empty(); flips--)
            raw[rng() % raw.size()] = (char)(rng() & 0xff);
        https_req_t req;
        if (parse(raw, &req) == ParseResult::Complete) {
            EXPECT_EQ(req.url[0], '/');
            // If the Content-Length digit turns from 3 into 9, the three body bytes present must
            // not pass for a complete body.
            EXPECT_LE((size_t)(req.header_len + req.content_len), raw.size());
        }
    }
}

} // namespace
