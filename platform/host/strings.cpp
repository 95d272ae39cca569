// Text helpers: case, placeholders, percent-encoding, character sets, hex.
#include "platform/util.h"

#include <ctype.h>
#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "platform/host/host_text.h"

namespace {

char *dup_string(const std::string &text)
{
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}


struct iconv_closer {
    void operator()(void *cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using iconv_ptr = std::unique_ptr<void, iconv_closer>;

} // namespace

extern "C" char *str_to_lower(char *text)
{
    for (char *p = text; p && *p; p++)
        *p = (char)tolower((unsigned char)*p);
    return text;
}

extern "C" char *str_to_upper(char *text)
{
    for (char *p = text; p && *p; p++)
        *p = (char)toupper((unsigned char)*p);
    return text;
}

// Every occurrence, left to right, without rescanning what was put in; a text without
// the placeholder gives a copy.  Null for a missing argument or an empty placeholder.
extern "C" char *str_replace(const char *text, const char *placeholder, const char *value)
{
    if (!text || !placeholder || !value || !placeholder[0])
        return nullptr;
    const size_t plen = strlen(placeholder);
    std::string out;
    const char *p = text;
    for (const char *hit; (hit = strstr(p, placeholder)) != nullptr; p = hit + plen) {
        out.append(p, (size_t)(hit - p));
        out.append(value);
    }
    out.append(p);
    return dup_string(out);
}

// Keeps the unreserved characters of RFC 3986 (letters, digits, "-._~"); every other
// byte becomes "%XX" with upper-case hex digits.
extern "C" char *url_encode(const char *text)
{
    if (!text)
        return nullptr;
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(strlen(text) * 3);
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out.push_back((char)*p);
        } else {
            out.push_back('%');
            out.push_back(digits[*p >> 4]);
            out.push_back(digits[*p & 0x0f]);
        }
    }
    return dup_string(out);
}

// Converts a UTF-8 text to `charset` (an iconv name such as "gb2312").  Null when the
// character set is unknown, the text is not valid UTF-8 or holds a character the
// character set lacks.
extern "C" char *encode_chinese(const char *charset, const char *utf8_text)
{
    if (!charset || !utf8_text)
        return nullptr;
    iconv_t raw = iconv_open(charset, "UTF-8");
    if (raw == (iconv_t)-1)
        return nullptr;
    iconv_ptr cd(raw);

    char *in = const_cast<char *>(utf8_text);
    size_t in_left = strlen(utf8_text);
    std::string out;
    char chunk[256];
    // Converts a chunk at a time; the last round (no input) writes what a stateful
    // character set still owes.
    for (;;) {
        const bool last = in_left == 0;
        char *dst = chunk;
        size_t out_left = sizeof(chunk);
        size_t rc = last ? iconv(raw, nullptr, nullptr, &dst, &out_left) : iconv(raw, &in, &in_left, &dst, &out_left);
        out.append(chunk, sizeof(chunk) - out_left);
        if (rc == (size_t)-1 && errno != E2BIG)
            return nullptr;
        if (last && rc != (size_t)-1)
            break;
    }
    return dup_string(out);
}

// Decodes pairs of hex digits (either case).  Returns the number of bytes decoded, or
// -1 when the text has an odd length or a character that is not a hex digit (`out` is
// then empty).  Decoding stops when `out` is full: at most `size` - 1 bytes and the
// terminating zero are written.
extern "C" int hex_to_str(const char *hex, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = '\0';
    if (!hex)
        return -1;
    size_t len = strlen(hex);
    if (len % 2 != 0)
        return -1;
    for (size_t i = 0; i < len; i++) {
        if (host::hex_digit(hex[i]) < 0)
            return -1;
    }
    size_t n = 0;
    for (; n + 1 < size && 2 * n < len; n++)
        out[n] = (char)(host::hex_digit(hex[2 * n]) * 16 + host::hex_digit(hex[2 * n + 1]));
    out[n] = '\0';
    return (int)n;
}
