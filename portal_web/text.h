// Texts of the portal's web server that come from outside: request targets, local notices
// from the daemons, form bodies, and what goes back into pages and URLs.  No I/O here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portal_web {

// "%XX" turned into its byte; a "%" without two hexadecimal digits after it stays as it
// is.  With `plus_is_space` (form bodies) "+" is a blank, else it stays "+".
std::string percent_decode(std::string_view text, bool plus_is_space = false);
// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX"
// (the platform's url_encode); "" when it cannot be made.
std::string percent_encode(const std::string &text);
// "&", "<", ">", '"' and "'" as entities, so the text stays text inside an element or a
// quoted attribute.
std::string html_escape(std::string_view text);

// The pairs of a query or form body ("a=1&b=2"), undecoded, in their order; a pair
// without "=" has an empty value, empty pairs are skipped.
using pairs_t = std::vector<std::pair<std::string, std::string>>;
pairs_t split_pairs(std::string_view text);
// The value of the first pair named `key`, or null.
const std::string *find_pair(const pairs_t &pairs, std::string_view key);

// A request target split at its "?": the path as it came and the query's pairs.
struct target_t {
    std::string path;
    pairs_t query;
};
target_t split_target(std::string_view target);

// A local notice, "/goform/localMsg?msg=<name>&data=<fields joined by "~">": the name and
// the fields, each decoded on its own (the daemons percent-encode free fields; a field
// sent as it is comes through unchanged, "+" included).
struct notice_t {
    std::string msg;
    std::vector<std::string> fields;
};
bool parse_notice(std::string_view target, notice_t *notice);

// "portal.auth.result": "<result code>~<extra information>".
struct auth_result_t {
    int code = 0;
    std::string extra;
};
bool parse_auth_result(const notice_t &notice, auth_result_t *result);
// "auth.sms.result": "<phone number>~<send result>~<extra information>".
struct sms_result_t {
    std::string phone;
    int result = 0;
    std::string extra;
};
bool parse_sms_result(const notice_t &notice, sms_result_t *result);

// How the server takes a request method: served (GET, HEAD, POST), known to HTTP but not
// allowed here (405, with "Allow: GET, HEAD, POST"), or not a method it knows (501).
enum class method_use_t { served, not_allowed, unknown };
constexpr const char *ALLOWED_METHODS = "GET, HEAD, POST";
method_use_t method_use(std::string_view method);

// A URL the result page may link back to: "http://" or "https://" with a host, at most
// 1024 characters, no blanks or control characters.
bool continue_url_ok(std::string_view url);

} // namespace portal_web
