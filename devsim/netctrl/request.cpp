/*
 * Checks one bus payload and splits it into a request, refusing what departs from the expected
 * form. parse_request() bounds the text, reads the operation number, tests it against the topic
 * and hands the fields after ",string_info=" to parse_rate() or parse_conn(). A step that fails
 * gives its reason through fail(). The request counts only when the result is true, as a refusal
 * may leave it partly filled. No state is kept between calls.
 */
#include "devsim/netctrl/request.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <vector>

#include "devsim/shared/addresses.h"

namespace netctrl {

namespace {

constexpr int OP_TC_ADD = 4;
constexpr int OP_CONN_ADD = 10;
constexpr int OP_CONN_DEL = 11;
constexpr int OP_CONN_CLEAR = 12;

// A decimal integer of the whole text, with a '-' where `sign` allows one.
bool read_int(const std::string &text, bool sign, int &out)
{
    size_t at = sign && !text.empty() && text[0] == '-' ? 1 : 0;
    // Ten digits are enough for INT_MAX and cannot overflow the long long below: 9999999999 gets
    // past here and is refused by the range test. An empty text or a lone '-' ends here.
    if (at == text.size() || text.size() - at > 10)
        return false;
    long long value = 0;
    for (size_t i = at; i < text.size(); i++) {
        if (!isdigit((unsigned char)text[i]))
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (at)
        value = -value;
    if (value < INT_MIN || value > INT_MAX)
        return false;
    out = (int)value;
    return true;
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        // Empty parts are kept: "a~~b" gives three, the middle one empty, so a missing field never
        // shifts the ones after it.
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

bool read_mac(const std::string &text, std::string &out)
{
    if (!devsim::valid_mac(text.c_str()))
        return false;
    out = text;
    // One case only, so both spellings of a MAC share one rule in the book.
    for (char &c : out)
        c = (char)toupper((unsigned char)c);
    return true;
}

// Only an address in its canonical text (as the device's tables write it).
bool read_ip(const std::string &text, std::string &out)
{
    out = devsim::canonical_ipv4(text.c_str());
    // Another spelling of an address is refused, not rewritten, so an address has one key in the
    // book.
    return !out.empty() && out == text;
}

bool fail(std::string &why, const char *reason)
{
    why = reason;
    return false;
}

bool parse_rate(const std::vector<std::string> &fields, request &out, std::string &why)
{
    if (fields.size() != 3)
        return fail(why, "a rate rule is MAC~up~down");
    if (!read_mac(fields[0], out.mac))
        return fail(why, "not a MAC address");
    if (!read_int(fields[1], true, out.up) || !read_int(fields[2], true, out.down))
        return fail(why, "a rate is a whole number of kbit/s");
    // Only the top is bounded: a negative rate passes on, and set_rate() reads it as "keep this
    // direction".
    if (out.up > RATE_MAX_KBIT || out.down > RATE_MAX_KBIT)
        return fail(why, "a rate above 10000000 kbit/s");
    out.kind = request_kind::rate;
    return true;
}

bool parse_conn(int op, const std::vector<std::string> &fields, request &out, std::string &why)
{
    if (op == OP_CONN_ADD) {
        if (fields.size() != 2)
            return fail(why, "a connection limit is IP~limit");
        if (!read_ip(fields[0], out.ip))
            return fail(why, "not an IPv4 address");
        // No sign is read, so the limit is never negative; 0 is taken, and set_limit() treats it
        // as a removal.
        if (!read_int(fields[1], false, out.limit) || out.limit > CONN_LIMIT_MAX)
            return fail(why, "a connection limit is 0 to 65535");
        out.kind = request_kind::conn_add;
        return true;
    }
    if (fields.size() != 1)
        return fail(why, "the removal of a connection limit names the IP alone");
    if (!read_ip(fields[0], out.ip))
        return fail(why, "not an IPv4 address");
    out.kind = request_kind::conn_del;
    return true;
}

} // namespace

bool parse_request(module_topic topic, const char *payload, size_t len, request &out, std::string &why)
{
    if (!payload)
        return fail(why, "no payload");
    // The text, with the NUL a sender counts dropped: no other NUL may be in it.
    if (len > 0 && payload[len - 1] == '\0')
        len--;
    // Tested after the NUL is dropped, so a full 1024-byte buffer ending in its NUL passes.
    if (len > PAYLOAD_MAX)
        return fail(why, "longer than 1023 characters");
    std::string text(payload, len);
    if (text.find('\0') != std::string::npos)
        return fail(why, "not a text");
    out = request();
    if (text.compare(0, 3, "op=") != 0)
        return fail(why, "no \"op=\"");
    size_t comma = text.find(',');
    int op = 0;
    // In "op=10,string_info=..." the comma is at 5, so the two characters from 3 give 10. "op="
    // has matched by now, so a comma is at 3 or later and the subtraction cannot wrap.
    if (!read_int(text.substr(3, comma == std::string::npos ? std::string::npos : comma - 3), false, op))
        return fail(why, "not an operation number");
    bool tc = topic == module_topic::tc;
    if (tc ? op != OP_TC_ADD : op != OP_CONN_ADD && op != OP_CONN_DEL && op != OP_CONN_CLEAR)
        return fail(why, "an operation this module does not take");
    // Handled ahead of the ",string_info=" test, which a clear could not pass; even "op=12," is
    // refused.
    if (op == OP_CONN_CLEAR) {
        if (comma != std::string::npos)
            return fail(why, "clear takes no fields");
        out.kind = request_kind::conn_clear;
        return true;
    }
    const char key[] = ",string_info=";
    if (comma == std::string::npos || text.compare(comma, sizeof key - 1, key) != 0)
        return fail(why, "no \",string_info=\"");
    std::vector<std::string> fields = split(text.substr(comma + sizeof key - 1), '~');
    return tc ? parse_rate(fields, out, why) : parse_conn(op, fields, out, why);
}

} // namespace netctrl
