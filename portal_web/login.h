// What a guest's login form becomes on the bus: the checked fields of each login page
// and the payloads of "portal.request.auth" and "auth.send.sms".  No I/O here.
#pragma once

#include <string>
#include <string_view>

#include "portal_web/text.h"

namespace portal_web {

// The login page the portal shows, by "portal.webauth.type" (1 to 4; any other value is
// the password page, as the daemon reads it).
enum class login_page { password = 1, onekey = 2, sms = 3, email = 4 };
login_page login_page_of(int web_auth_type);
// The page's file in the web folder ("login_password.html", ...).
const char *login_page_file(login_page page);

// User name and password of "portal.request.auth": 1 to 32 bytes each, no "~" and no
// control characters.  A one-key login carries "-" for both.
constexpr size_t FIELD_MAX = 32;
constexpr size_t PHONE_MAX = 16;
struct credentials_t {
    std::string name;
    std::string password;
};
// The credentials in the decoded form `form` that `page` posted; false with a line for
// the guest when a field is missing or unusable.
bool credentials_of(login_page page, const pairs_t &form, credentials_t *credentials, std::string *why);
bool field_ok(std::string_view text, size_t most);
// 1 to 16 characters: digits, with one "+" allowed in front.
bool phone_ok(std::string_view phone);

// "<name>~<password>~<MAC>~<IP>~<extra>", the fields of a portal login.
std::string auth_request(const credentials_t &credentials, const std::string &mac, const std::string &ip,
                         const std::string &extra);
// "<extra>~<phone>", a request for an SMS code.
std::string sms_request(const std::string &extra, const std::string &phone);

// The value of `key` in a decoded form, "" when absent.
std::string form_value(const pairs_t &form, std::string_view key);
// A form body ("a=1&b=x+y") with its names and values decoded.
pairs_t decode_form(std::string_view body);

} // namespace portal_web
