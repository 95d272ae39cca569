#include "vek/log.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log_text.h"
#include "platform/util.h"

namespace {

// An escape shows one byte in at most four characters ("\x1B").
enum { LOG_LINE_SIZE = 4608, LOG_ESCAPE_GROWTH = 4, LOG_BACKGROUND = 40 };

const char *const k_secret_keys[] = {"WPA_PW", "MeshPW", "PIN", "wlan0.0_bss_wpapsk_key"};

bool name_char(char c) { return isalnum((unsigned char)c) || c == '_' || c == '.'; }

// The secret key whose name starts at text[i] as a whole name, else null.
const char *secret_key_at(const char *text, size_t i)
{
    if (i > 0 && name_char(text[i - 1]))
        return nullptr;
    for (const char *key : k_secret_keys) {
        size_t n = strlen(key);
        if (strncasecmp(text + i, key, n) == 0 && !name_char(text[i + n]))
            return key;
    }
    return nullptr;
}

bool line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// A "]" that closes the line, as in "recv << [... WPA_PW=x]".
bool closing_bracket(const char *t, size_t q)
{
    if (t[q] != ']')
        return false;
    for (++q; t[q]; ++q)
        if (t[q] != '\n' && t[q] != '\r')
            return false;
    return true;
}

// Values an operation put after a secret key of its reply (hidden_value_t.key is one of
// k_secret_keys): masked whole where they follow that key and "=".
struct hidden_value_t {
    const char *key;
    std::string value; // escaped, as the log line shows it
};
std::vector<hidden_value_t> g_hidden;

// Length of the longest hidden value of `key` that stands at t[q] and ends where a value
// after "=" ends (";", the line's end or its closing "]"); 0 when none does.
size_t hidden_value_at(const char *t, size_t q, const char *key)
{
    size_t best = 0;
    for (const hidden_value_t &h : g_hidden) {
        size_t n = h.value.size();
        if (n > best && strcasecmp(h.key, key) == 0 && strncmp(t + q, h.value.c_str(), n) == 0 &&
            (t[q + n] == ';' || line_end(t[q + n]) || closing_bracket(t, q + n)))
            best = n;
    }
    return best;
}

// The end of a value that starts at t[q].  As the next word it is the whole word the
// word splitter would make: up to a blank outside double quotes.  After "=" or ":" it
// runs to the next ";" outside double quotes (a passphrase may hold blanks).  Either
// way it ends at the line's end or its closing "]", and an unmatched quote runs there.
size_t value_end(const char *t, size_t q, bool assigned)
{
    bool quoted = false;
    for (; !line_end(t[q]) && !closing_bracket(t, q); ++q) {
        if (t[q] == '"')
            quoted = !quoted;
        else if (!quoted && (assigned ? t[q] == ';' : t[q] == ' '))
            break;
    }
    return q;
}

// Finds the value that follows the key `key` ending at `p`: [*start, *end).  Returns
// false when none follows.
bool value_after(const char *t, size_t p, const char *key, size_t *start, size_t *end)
{
    size_t q = p;
    if (t[q] == ']')
        ++q;
    size_t before_blanks = q;
    while (t[q] == ' ')
        ++q;
    bool assigned = t[q] == '=' || t[q] == ':';
    if (assigned) {
        ++q;
        while (t[q] == ' ')
            ++q;
        if (t[q] == '[')
            ++q;
    } else if (q == before_blanks) {
        return false;
    }
    *start = q;
    size_t hidden = assigned ? hidden_value_at(t, q, key) : 0;
    *end = hidden ? q + hidden : value_end(t, q, assigned);
    return *end > *start;
}

struct text_out {
    char *buf;
    size_t size;
    size_t len;
    void put(const char *s, size_t n)
    {
        if (len + 1 >= size)
            return;
        size_t room = size - 1 - len;
        if (n > room)
            n = room;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
};

// Escapes the message, then masks its secrets.  Line feeds that end the message (an empty
// line after it, as some messages have) are kept; any other control byte, and every
// byte that is not valid UTF-8, shows escaped, so that no text a sender chose can start
// a line of its own or act on the terminal.
__attribute__((format(printf, 2, 0))) void write_line(const char *prefix, const char *format, va_list ap)
{
    char message[LOG_LINE_SIZE];
    vsnprintf(message, sizeof(message), format, ap);
    size_t body = strlen(message);
    while (body > 0 && message[body - 1] == '\n')
        --body;
    size_t line_feeds = strlen(message) - body;
    message[body] = '\0';
    std::vector<char> escaped(LOG_LINE_SIZE * LOG_ESCAPE_GROWTH);
    std::vector<char> masked(escaped.size());
    log_text(message, escaped.data(), escaped.size());
    vek_mask_secrets(escaped.data(), masked.data(), masked.size());
    fprintf(stdout, "%s%s", prefix, masked.data());
    for (size_t i = 0; i < line_feeds; ++i)
        fputc('\n', stdout);
    fputs("\n\033[0m", stdout);
    fflush(stdout);
}

// A line in a fixed buffer, built without stdio or allocation (safe in a signal
// handler).  What does not fit is dropped.
struct safe_line {
    char buf[512];
    size_t len = 0;

    safe_line() { buf[0] = '\0'; }
    void put(const char *s, size_t n)
    {
        size_t room = sizeof(buf) - 1 - len;
        if (n > room)
            n = room;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void put(const char *s)
    {
        if (s)
            put(s, strlen(s));
    }
    // A decimal number of at least `width` digits, zero-filled ("%0<width>d").
    void put_number(int value, size_t width)
    {
        char digits[16];
        size_t n = 0;
        unsigned v = value < 0 ? 0u - (unsigned)value : (unsigned)value;
        do {
            digits[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < width)
            digits[n++] = '0';
        if (value < 0)
            put("-", 1);
        while (n > 0)
            put(&digits[--n], 1);
    }
    // "\e[1;40;<color>m"
    void put_color(int color)
    {
        put("\033[1;");
        put_number(LOG_BACKGROUND, 1);
        put(";");
        put_number(color, 1);
        put("m");
    }
    // "%04d %-20.20s: " with the source line and the logging function.
    void put_position(int line, const char *function)
    {
        enum { NAME_WIDTH = 20 };
        put_number(line, 4);
        put(" ");
        size_t n = function ? strnlen(function, NAME_WIDTH) : 0;
        put(function ? function : "", n);
        for (; n < NAME_WIDTH; ++n)
            put(" ", 1);
        put(": ");
    }
    void write_out() const
    {
        const char *p = buf;
        size_t left = len;
        while (left > 0) {
            ssize_t n = write(STDOUT_FILENO, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            left -= (size_t)n;
        }
    }
};

} // namespace

void vek_mask_secrets(const char *text, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    if (!text)
        return;
    text_out o{out, size, 0};
    size_t i = 0;
    while (text[i]) {
        const char *key = secret_key_at(text, i);
        size_t key_length = key ? strlen(key) : 0;
        size_t start, end;
        if (key && value_after(text, i + key_length, key, &start, &end)) {
            o.put(text + i, start - i);
            o.put(VEK_SECRET_MASK, strlen(VEK_SECRET_MASK));
            i = end;
        } else {
            size_t n = key ? key_length : 1;
            o.put(text + i, n);
            i += n;
        }
    }
}

void vek_log_hide_value(const char *key, const char *value)
{
    if (!key || !value || !value[0])
        return;
    for (const char *secret : k_secret_keys) {
        if (strcasecmp(secret, key) != 0)
            continue;
        std::vector<char> escaped(strlen(value) * 4 + 1);
        log_text(value, escaped.data(), escaped.size());
        g_hidden.push_back({secret, escaped.data()});
        return;
    }
}

void vek_log_forget_values(void) { g_hidden.clear(); }

int vek_is_secret_key(const char *name)
{
    if (!name)
        return 0;
    for (const char *key : k_secret_keys)
        if (strcasecmp(name, key) == 0)
            return 1;
    return 0;
}

void vek_log(int color, int line, const char *function, const char *format, ...)
{
    safe_line prefix;
    prefix.put_color(color);
    prefix.put("[VEK] ");
    prefix.put_position(line, function);
    va_list ap;
    va_start(ap, format);
    write_line(prefix.buf, format, ap);
    va_end(ap);
}

void vek_log_time(int color, int line, const char *function, const char *format, ...)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const char *now = get_datetime_str();
    if (!now || sscanf(now, "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        month = day = hour = minute = second = 0;
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "\033[0m[%02d-%02d %02d:%02d:%02d] \033[0m", month, day, hour, minute, second);
    safe_line prefix;
    prefix.put(stamp);
    prefix.put_color(color);
    prefix.put_position(line, function);
    va_list ap;
    va_start(ap, format);
    write_line(prefix.buf, format, ap);
    va_end(ap);
}

void vek_log_safe(int color, int line, const char *function, const char *text, const char *tail)
{
    safe_line out;
    out.put_color(color);
    out.put("[VEK] ");
    out.put_position(line, function);
    out.put(text);
    out.put(tail);
    out.put("\n\033[0m");
    out.write_out();
}

void vek_print_safe(int line, const char *function, const char *text, const char *tail)
{
    safe_line out;
    out.put("[VEK] ");
    out.put_position(line, function);
    out.put(text);
    out.put(tail);
    out.put("\n");
    out.write_out();
}
