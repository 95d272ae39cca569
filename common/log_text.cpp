/*
 * Walks the input once and turns each character into a short piece, which is written to the buffer
 * whole or ends the loop. utf8_char_len decides which bytes above ASCII pass unchanged; log_text
 * escapes the rest. Nothing is kept between calls, so the result lives in the caller's buffer.
 */
#include "common/log_text.h"

#include <stdio.h>
#include <string.h>

namespace {

// Length of the valid UTF-8 character (two to four bytes, no overlong form, no surrogate,
// at most U+10FFFF, no C1 control) that starts at `p`, else 0.
size_t utf8_char_len(const unsigned char *p)
{
    // The terminating NUL fails this test, and the checks below run left to right, so a character
    // cut short by the end of the text is refused before a byte past the NUL is read.
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF)
        return cont(p[1]) && !(c == 0xC2 && p[1] < 0xA0) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(p[1]) || !cont(p[2]) || (c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(p[1]) || !cont(p[2]) || !cont(p[3]) || (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

} // namespace

const char *log_text(const char *text, char *out, size_t size)
{
    if (!out || size == 0)
        return out;
    size_t n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : "");
    while (*p) {
        char piece[8];
        size_t len;
        size_t take = 1;
        if (*p >= 0x20 && *p < 0x7F && *p != '\\') {
            piece[0] = (char)*p;
            len = 1;
        } else if (*p == '\\' || *p == '\n' || *p == '\r' || *p == '\t') {
            piece[0] = '\\';
            piece[1] = *p == '\\' ? '\\' : *p == '\n' ? 'n' : *p == '\r' ? 'r' : 't';
            len = 2;
        } else if ((take = utf8_char_len(p)) > 0) {
            memcpy(piece, p, take);
            len = take;
        } else {
            take = 1;
            len = (size_t)snprintf(piece, sizeof piece, "\\x%02X", *p);
        }
        // Keeps one byte for the NUL: with size 8 and n at 5 a two-byte piece still fits, a
        // four-byte "\x1B" ends the text.
        if (n + len >= size)
            break;
        memcpy(out + n, piece, len);
        n += len;
        p += take;
    }
    out[n] = '\0';
    return out;
}
