/*
 * Takes apart and converts the text that passes through the portal's web server, with no state
 * kept between calls. For a local notice, parse_notice splits the target, finds the two parameters
 * and decodes them into a name and fields; parse_auth_result or parse_sms_result then matches the
 * name and reads the fields by position. These three parsers finish their checks before writing,
 * so a false return leaves the output as it was. The remaining functions stand alone: escaping,
 * encoding and checks on methods and URLs.
 */
#include "portal_web/text.h"

#include <stdlib.h>

#include <memory>

#include "platform/util.h"

namespace portal_web {

namespace {

constexpr std::string_view NOTICE_PATH = "/goform/localMsg";
constexpr size_t CONTINUE_URL_MAX = 1024;
constexpr int CODE_MAX = 999;

// Gives -1 for other characters, since 0 is itself a digit's value; callers test for >= 0.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A small decimal number (digits only, 0 to CODE_MAX), or -1.
int parse_code(const std::string &text)
{
    // The length limit also keeps the sum below from overflowing. It counts leading zeros: "007"
    // reads as 7, but "0007" is refused.
    if (text.empty() || text.size() > 3)
        return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value <= CODE_MAX ? value : -1;
}

// The fields after the first `count` joined again: the extra information is the rest of
// the notice, should it ever carry a "~" of its own.
std::string rest_of(const std::vector<std::string> &fields, size_t count)
{
    std::string rest;
    for (size_t i = count; i < fields.size(); i++) {
        // The separator goes between fields only, so empty fields survive: a, "", b with count 1
        // gives "~b". With no fields past `count` the result is empty.
        if (i > count)
            rest += '~';
        rest += fields[i];
    }
    return rest;
}

} // namespace

std::string percent_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // Both digits must lie inside the text, so a trailing "%4" is copied as it is. Output is
        // not scanned again: "%2541" becomes "%41", not "A".
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // For "%7E" this is 7 * 16 + 14 = 126, the byte "~".
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string percent_encode(const std::string &text)
{
    // The encoder's buffer is released with free once the string has copied it; a null buffer
    // turns into an empty string.
    std::unique_ptr<char, decltype(&free)> encoded(url_encode(text.c_str()), free);
    return encoded ? std::string(encoded.get()) : std::string();
}

std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again. Text
    // that is already escaped does get a second layer: "&lt;" becomes "&amp;lt;".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

pairs_t split_pairs(std::string_view text)
{
    pairs_t pairs;
    while (!text.empty()) {
        size_t end = text.find('&');
        std::string_view pair = text.substr(0, end);
        // The last pair needs its own case: npos + 1 wraps to 0, which would keep the whole text
        // and loop forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (pair.empty())
            continue;
        // Only the first "=" separates, so "a=b=c" is the name "a" with the value "b=c".
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(std::string(pair), std::string());
        else
            pairs.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    }
    return pairs;
}

// The pointer refers into `pairs` and is good only while that list lives unchanged. Names are
// compared as they came, without decoding.
const std::string *find_pair(const pairs_t &pairs, std::string_view key)
{
    for (const auto &pair : pairs)
        if (pair.first == key)
            return &pair.second;
    return nullptr;
}

target_t split_target(std::string_view target)
{
    target_t split;
    size_t q = target.find('?');
    // Without a "?" q is npos, and substr then takes the whole target as the path.
    split.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos)
        split.query = split_pairs(target.substr(q + 1));
    return split;
}

bool parse_notice(std::string_view target, notice_t *notice)
{
    target_t split = split_target(target);
    if (split.path != NOTICE_PATH)
        return false;
    const std::string *msg = find_pair(split.query, "msg");
    const std::string *data = find_pair(split.query, "data");
    // An empty "data" is accepted and gives one empty field; only a missing one is refused.
    if (!msg || msg->empty() || !data)
        return false;
    notice->msg = percent_decode(*msg);
    notice->fields.clear();
    // Split first, then decode: an encoded "~" (%7E) inside a field stays in that field.
    std::string_view rest = *data;
    // The exit test follows the push, so a trailing "~" still yields its empty last field: "0~"
    // gives "0" and "". Later parsers rely on these positions.
    for (;;) {
        size_t end = rest.find('~');
        notice->fields.push_back(percent_decode(rest.substr(0, end)));
        if (end == std::string_view::npos)
            break;
        rest = rest.substr(end + 1);
    }
    return true;
}

bool parse_auth_result(const notice_t &notice, auth_result_t *result)
{
    if (notice.msg != "portal.auth.result" || notice.fields.empty())
        return false;
    int code = parse_code(notice.fields[0]);
    if (code < 0)
        return false;
    result->code = code;
    // Data of "0~a~b" gives code 0 and extra "a~b".
    result->extra = rest_of(notice.fields, 1);
    return true;
}

bool parse_sms_result(const notice_t &notice, sms_result_t *result)
{
    if (notice.msg != "auth.sms.result" || notice.fields.size() < 2)
        return false;
    int code = parse_code(notice.fields[1]);
    if (code < 0)
        return false;
    result->phone = notice.fields[0];
    result->result = code;
    result->extra = rest_of(notice.fields, 2);
    return true;
}

method_use_t method_use(std::string_view method)
{
    // The comparison is case-sensitive, as HTTP methods are: "get" ends up unknown.
    for (const char *served : {"GET", "HEAD", "POST"})
        if (method == served)
            return method_use_t::served;
    for (const char *known : {"PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"})
        if (method == known)
            return method_use_t::not_allowed;
    return method_use_t::unknown;
}

bool continue_url_ok(std::string_view url)
{
    if (url.size() > CONTINUE_URL_MAX)
        return false;
    size_t host;
    if (url.rfind("http://", 0) == 0)
        host = 7;
    else if (url.rfind("https://", 0) == 0)
        host = 8;
    else
        return false;
    if (url.size() == host || url[host] == '/')
        return false;
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

} // namespace portal_web
