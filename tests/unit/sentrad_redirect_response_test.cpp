// The answers of the redirect servers, byte for byte.

#include "sentrad/redirect.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace {

// Builds a request as if it had already been parsed. snprintf would cut a text that is too long
// for its field, and the round-trip check in the test below would notice the loss.
https_req_t request(const char *hostname, int port, const char *url)
{
    https_req_t req;
    memset(&req, 0, sizeof req);
    snprintf(req.method, sizeof req.method, "GET");
    snprintf(req.protocol, sizeof req.protocol, "https");
    snprintf(req.hostname, sizeof req.hostname, "%s", hostname);
    req.port = port;
    snprintf(req.url, sizeof req.url, "%s", url);
    return req;
}

// Builds the string from the reported length, not from a terminator, so a wrong length shows up in
// the comparison. A null answer becomes "(null)", which fails a comparison without a crash.
std::string redirect(const https_req_t &req, int rd, const char *portal_ip, const char *page)
{
    size_t length = 0;
    portal_buf_t response = portal_rd_response(&req, rd, portal_ip, page, &length);
    return response ? std::string(response.get(), length) : std::string("(null)");
}

// Undoes %XX (and nothing else): what the portal page does with "data".
std::string percent_decoded(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Both digits must lie inside the text, otherwise the percent sign is copied as it is. The
        // casts are needed because isxdigit() is undefined for negative char values.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
            isxdigit((unsigned char)text[i + 2])) {
            // For "%3A" this reads 3A as 58, a colon. Adding 2 here and 1 in the loop header
            // passes all three characters.
            out.push_back((char)std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

TEST(RedirectResponse, ByteForByte)
{
    // The body is 86 fixed characters plus the link. Here the link has 113 characters, which gives
    // 199; the second answer's link has 59, which gives 145. A change to either text must change
    // the number as well.
    EXPECT_EQ(redirect(request("www.example.com", 443, "/a?b=c&d=e"), 1, "192.168.244.244",
                       "authManage/web_show.html"),
              "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\n"
              "Location: http://192.168.244.244/authManage/web_show.html"
              "?data=https%3A%2F%2Fwww.example.com%3A443%2Fa%3Fb%3Dc%26d%3De&rd=1\r\n"
              "Content-Length: 199\r\nConnection: close\r\n\r\n"
              "<html><head></head><body>This document has moved to <a href=\"http://192.168.244.244/"
              "authManage/web_show.html?data=https%3A%2F%2Fwww.example.com%3A443%2Fa%3Fb%3Dc%26d%3De&rd=1\">"
              "here</a>.</body></html>");
    // No push type: the query follows the slash after the address at once.
    EXPECT_EQ(redirect(request("10.0.0.9", 4434, "/"), 7, "10.0.0.1", ""),
              "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\n"
              "Location: http://10.0.0.1/?data=https%3A%2F%2F10.0.0.9%3A4434%2F&rd=7\r\n"
              "Content-Length: 145\r\nConnection: close\r\n\r\n"
              "<html><head></head><body>This document has moved to <a href=\"http://10.0.0.1/"
              "?data=https%3A%2F%2F10.0.0.9%3A4434%2F&rd=7\">here</a>.</body></html>");
}

// Whatever the request holds, the answer has exactly its five header lines, the Location
// value is one encoded token that decodes back to the address asked for, and
// Content-Length counts the body.
TEST(RedirectResponse, RequestTextReachesTheHeaderOnlyEncoded)
{
    // With 255 characters for the host and 2047 for the URL, the request fields must hold at least
    // 256 and 2048 bytes for the decoded text to match.
    const std::string long_host(255, 'h');
    const std::string long_url = "/" + std::string(2046, 'u');
    const struct {
        std::string host;
        int port;
        std::string url;
    } cases[] = {
        {"evil\r\nSet-Cookie: a=b", 443, "/x"},
        {"a\"b'<c>", 443, "/\"><script>alert(1)</script>"},
        {"host\nLocation: http://elsewhere/", 8443, "/p?q=\r\n\r\nbody"},
        {"h ost", 1, "/a b#c"},
        {long_host, 65535, long_url},
        {"", 443, "/"},
    };
    for (const auto &c : cases) {
        std::string response = redirect(request(c.host.c_str(), c.port, c.url.c_str()), 3, "192.168.244.244", "p.html");
        size_t head_end = response.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.host;
        // Keeps the line end of the last header, so the head can be compared as whole lines. The
        // body starts after all four characters of the blank-line mark.
        std::string head = response.substr(0, head_end + 2);
        std::string body = response.substr(head_end + 4);

        const std::string location_prefix = "\r\nLocation: http://192.168.244.244/p.html?data=";
        size_t loc = head.find(location_prefix);
        ASSERT_NE(loc, std::string::npos) << head;
        size_t data_begin = loc + location_prefix.size();
        // The encoded value cannot hold a bare "&", so the first match is the end of the value,
        // even if the requested URL has an "&rd=" of its own.
        size_t data_end = head.find("&rd=3\r\n", data_begin);
        ASSERT_NE(data_end, std::string::npos) << head;
        std::string data = head.substr(data_begin, data_end - data_begin);
        // Only the unreserved URL characters and the percent sign may appear. This keeps line ends
        // out of the header and quotes and angle brackets out of the link in the body.
        EXPECT_EQ(data.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
                  std::string::npos)
            << data;
        // Decoding must give back the whole address, which shows that nothing was dropped, cut or
        // encoded twice.
        EXPECT_EQ(percent_decoded(data), "https://" + c.host + ":" + std::to_string(c.port) + c.url);

        // Comparing the complete head also catches an added line, such as the Set-Cookie text in
        // the first case.
        EXPECT_EQ(head, "HTTP/1.1 302 Redirect\r\nServer: portal-auth\r\nLocation: http://192.168.244.244/p.html?data=" +
                            data + "&rd=3\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n");
        EXPECT_EQ(body, "<html><head></head><body>This document has moved to <a href=\"http://192.168.244.244/"
                        "p.html?data=" + data + "&rd=3\">here</a>.</body></html>");
    }
}

TEST(PageResponse, CarriesTheFileAsBytes)
{
    // The page with a zero byte needs explicit lengths, since a plain literal would end at that
    // byte. Its answer is 38 header bytes plus 5 page bytes, hence 43.
    const struct {
        std::string page;
        std::string expected;
    } cases[] = {
        {"<html>x</html>", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n<html>x</html>"},
        {std::string("ab\0cd", 5), std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab\0cd", 43)},
        {"", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {std::string(100000, 'p'), "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'p')},
    };
    for (const auto &c : cases) {
        size_t length = 0;
        portal_buf_t response = portal_page_response(c.page.data(), c.page.size(), &length);
        ASSERT_TRUE(response);
        // The returned length covers header and page together, while Content-Length counts the
        // page alone.
        EXPECT_EQ(std::string(response.get(), length), c.expected) << c.page.size();
    }
}

} // namespace
