/*
 * Turns a posted login form into the text that goes on the bus. decode_form() yields the pairs,
 * credentials_of() picks and checks those that the given page uses, and auth_request() or
 * sms_request() joins the parts with "~". The joining functions check nothing themselves, so the
 * form has to pass credentials_of() or phone_ok() first.
 */
#include "portal_web/login.h"

namespace portal_web {

namespace {

// Not empty, so a one-key login still fills both fields of the joined text.
constexpr const char *ONE_KEY_PLACEHOLDER = "-";

// Writes `why` only on failure, and words it by whether the value is empty: 33 letters as a user
// name give "The user name must be at most 32 characters", nothing at all gives "Please fill in
// the user name."
bool check(const std::string &value, size_t most, const char *what, std::string *why)
{
    if (field_ok(value, most))
        return true;
    *why = value.empty() ? std::string("Please fill in ") + what + "."
                         : std::string("The ") + what + " must be at most " + std::to_string(most) +
                               " characters, without \"~\".";
    return false;
}

} // namespace

login_page login_page_of(int web_auth_type)
{
    switch (web_auth_type) {
    case 2: return login_page::onekey;
    case 3: return login_page::sms;
    case 4: return login_page::email;
    default: return login_page::password;
    }
}

const char *login_page_file(login_page page)
{
    switch (page) {
    case login_page::onekey: return "login_onekey.html";
    case login_page::sms: return "login_sms.html";
    case login_page::email: return "login_email.html";
    // Leaves the switch for the return below, which also serves a value outside the enumeration.
    case login_page::password: break;
    }
    return "login_password.html";
}

// Counts bytes, not letters, so a name in UTF-8 reaches the limit with fewer characters.
bool field_ok(std::string_view text, size_t most)
{
    if (text.empty() || text.size() > most)
        return false;
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be refused as control characters.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '~')
            return false;
    }
    return true;
}

bool phone_ok(std::string_view phone)
{
    if (phone.empty() || phone.size() > PHONE_MAX)
        return false;
    size_t start = phone[0] == '+' ? 1 : 0;
    // A lone "+" has no digits and is refused; a leading "+" also counts towards the length limit.
    if (start == phone.size())
        return false;
    for (size_t i = start; i < phone.size(); i++)
        if (phone[i] < '0' || phone[i] > '9')
            return false;
    return true;
}

// The fields are stored before they are checked, so after a false return `credentials` may hold
// unusable values and must not be sent.
bool credentials_of(login_page page, const pairs_t &form, credentials_t *credentials, std::string *why)
{
    switch (page) {
    case login_page::onekey:
        credentials->name = ONE_KEY_PLACEHOLDER;
        credentials->password = ONE_KEY_PLACEHOLDER;
        return true;
    case login_page::sms:
        credentials->name = form_value(form, "phone");
        credentials->password = form_value(form, "code");
        if (!phone_ok(credentials->name)) {
            *why = "Please enter your phone number (digits only, at most 16).";
            return false;
        }
        return check(credentials->password, FIELD_MAX, "the code", why);
    case login_page::email:
        credentials->name = form_value(form, "email");
        credentials->password = form_value(form, "password");
        if (!check(credentials->name, FIELD_MAX, "your e-mail address", why))
            return false;
        if (credentials->name.find('@') == std::string::npos) {
            *why = "Please enter an e-mail address.";
            return false;
        }
        return check(credentials->password, FIELD_MAX, "the password", why);
    case login_page::password:
        break;
    }
    credentials->name = form_value(form, "name");
    credentials->password = form_value(form, "password");
    // The name is checked first and a failure stops there, so `why` speaks of one field only.
    return check(credentials->name, FIELD_MAX, "the user name", why) &&
           check(credentials->password, FIELD_MAX, "the password", why);
}

std::string auth_request(const credentials_t &credentials, const std::string &mac, const std::string &ip,
                         const std::string &extra)
{
    // A one-key login gives "-~-~<MAC>~<IP>~<extra>". A "~" inside the name or password would
    // shift every field after it, which is why field_ok() refuses that character.
    return credentials.name + "~" + credentials.password + "~" + mac + "~" + ip + "~" + extra;
}

std::string sms_request(const std::string &extra, const std::string &phone) { return extra + "~" + phone; }

std::string form_value(const pairs_t &form, std::string_view key)
{
    const std::string *value = find_pair(form, key);
    return value ? *value : std::string();
}

pairs_t decode_form(std::string_view body)
{
    // Split before decoding: in "a=1%262" the escaped "&" belongs to the value, and decoding first
    // would turn it into a separator.
    pairs_t form = split_pairs(body);
    for (auto &pair : form) {
        pair.first = percent_decode(pair.first, true);
        pair.second = percent_decode(pair.second, true);
    }
    return form;
}

} // namespace portal_web
