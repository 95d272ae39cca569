/*
 * Makes the guests' pages and the texts shown on them. render() reads a template through read()
 * and passes it to fill_slots(), which puts escaped values in place of the "{{name}}" marks. The
 * two message functions turn numeric results into sentences by indexing the tables here, so the
 * order of the entries is part of their meaning.
 */
#include "portal_web/pages.h"

#include <fstream>

#include "portal_web/text.h"

namespace portal_web {

namespace {

constexpr size_t PAGE_MAX = 64 * 1024;

// auth_res_type_t, in its order.
const char *const auth_messages[] = {
    "You can use the internet now.",
    "The portal did not answer in time. Please try again.",
    "The portal cannot log you in right now. Please try again later.",
    "Wrong user name or password.",
    "This account has expired.",
    "This account is already online on as many devices as it allows.",
    "This device is already online.",
    "Wrong verification code.",
};

const char *const sms_messages[] = {
    "A code is on its way to your phone. Enter it below.",
    "The SMS service did not answer. Please try again.",
    "The code could not be sent. Please check the number and try again.",
};

} // namespace

// In "Hi {{name}}!" the mark opens at 3 and closes at 9, so the key is the 4 characters from 5 and
// the scan goes on at 11. Inserted values are not scanned again, and a mark without a value
// vanishes.
std::string fill_slots(std::string_view page, const slots_t &slots)
{
    std::string out;
    out.reserve(page.size());
    for (;;) {
        size_t open = page.find("{{");
        size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
        // Covers both a missing "{{" and one that is never closed; the rest is then copied as it
        // stands.
        if (close == std::string_view::npos) {
            out += page;
            return out;
        }
        out += page.substr(0, open);
        auto it = slots.find(std::string(page.substr(open + 2, close - open - 2)));
        if (it != slots.end())
            out += html_escape(it->second);
        page.remove_prefix(close + 2);
    }
}

std::string auth_result_message(int code)
{
    // The sign is tested before the cast, which would make a negative code huge. Code 8, one past
    // the table, gets the numbered text below.
    if (code >= 0 && (size_t)code < sizeof auth_messages / sizeof auth_messages[0])
        return auth_messages[code];
    return "The login failed (code " + std::to_string(code) + ").";
}

std::string sms_result_message(int result)
{
    if (result >= 0 && (size_t)result < sizeof sms_messages / sizeof sms_messages[0])
        return sms_messages[result];
    return "The code could not be sent (code " + std::to_string(result) + ").";
}

bool page_folder::read(const std::string &name, std::string *content) const
{
    // Keeps the name to an entry directly in the folder: no path, no "..", no hidden file.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return false;
    std::ifstream in(folder_ + "/" + name, std::ios::binary);
    if (!in)
        return false;
    // The extra byte tells a file of exactly PAGE_MAX bytes, which is accepted, from a longer one.
    std::string text(PAGE_MAX + 1, '\0');
    in.read(&text[0], (std::streamsize)text.size());
    // A short file sets the stream's fail state, so the byte count decides here.
    size_t got = (size_t)in.gcount();
    if (got > PAGE_MAX)
        return false;
    text.resize(got);
    *content = std::move(text);
    return true;
}

bool page_folder::render(const std::string &name, const slots_t &slots, std::string *page) const
{
    std::string file;
    if (!read(name, &file))
        return false;
    *page = fill_slots(file, slots);
    return true;
}

} // namespace portal_web
