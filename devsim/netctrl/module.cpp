/*
 * Carries requests for rates and connection limits into a rule book and from there into nftables,
 * and describes the result as JSON. on_message() parses a request, then apply() changes book_
 * first and passes the differences to table_. load() comes before the first request, since it
 * opens table_; when that fails the rules are still kept, without enforcement. A refused request
 * or a changed rule sets changed_, by which take_changed() tells the caller that state_json() is
 * worth writing again.
 */
#include "devsim/netctrl/module.h"

#include <stdio.h>

#include <memory>

#include <cjson/cJSON.h>

namespace netctrl {

namespace {

struct json_free {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_free>;

constexpr size_t LOGGED_MAX = 64;

const char *topic_name(module_topic topic) { return topic == module_topic::tc ? "api.tc" : "api.connect_limit"; }

} // namespace

// Makes a payload fit for one log line: bytes outside printable ASCII, and the backslash itself,
// become hex escapes, so a newline shows as \x0a and cannot split the line. A zero byte at the
// very end is left out, as a C string sent with its terminator has one. Beyond 64 bytes the text
// is cut and marked with dots.
std::string printable(const char *data, size_t len)
{
    std::string text;
    for (size_t i = 0; i < len && i < LOGGED_MAX; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += (char)c;
        } else if (!(c == 0 && i == len - 1)) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    if (len > LOGGED_MAX)
        text += "...";
    return text;
}

// Takes the nftables rules away with the module, so that no limit outlives it.
module::~module() { table_.remove(); }

void module::load()
{
    std::string why;
    if (!table_.open(&why)) {
        not_enforcing_ = why;
        log_("netctrl: not enforcing, only keeping the rules: " + why);
    }
    // Set even with no rules yet, so that the first state write happens and shows whether rules
    // are enforced.
    changed_ = true;
}

void module::on_message(module_topic topic, const char *data, size_t len)
{
    request r;
    std::string why;
    if (!parse_request(topic, data, len, r, why)) {
        ignored_++;
        // The Ignored count is part of the state text.
        changed_ = true;
        log_(std::string("netctrl: ignored a request on ") + topic_name(topic) + " (" + why + "): \"" +
             printable(data ? data : "", data ? len : 0) + "\"");
        return;
    }
    requests_++;
    apply(r);
}

void module::apply(const request &r)
{
    bool ok = true;
    switch (r.kind) {
    case request_kind::rate: {
        std::vector<rate_change> changes = book_.set_rate(r.mac, r.up, r.down);
        if (changes.empty())
            return;
        // An inactive table is not a failure: the rule stays in book_ and the state says it is not
        // enforced. table_ gets the book with the change already in it.
        ok = !table_.active() || table_.apply(changes, book_);
        break;
    }
    case request_kind::conn_add:
    case request_kind::conn_del:
    case request_kind::conn_clear: {
        std::vector<conn_change> changes = r.kind == request_kind::conn_add   ? book_.set_limit(r.ip, r.limit)
                                           : r.kind == request_kind::conn_del ? book_.del_limit(r.ip)
                                                                              : book_.clear_limits();
        if (changes.empty())
            return;
        // Clearing goes to table_ as one call, not as a list of single removals.
        if (table_.active())
            ok = r.kind == request_kind::conn_clear ? table_.clear_limits() : table_.apply(changes, book_);
        break;
    }
    }
    changed_ = true;
    if (!ok) {
        failed_++;
        log_("netctrl: nftables refused a change (" + table_.last_error() + "); the tables were made again");
    }
}

bool module::take_changed()
{
    // Asking clears the flag, so several requests between two calls lead to one write.
    bool changed = changed_;
    changed_ = false;
    return changed;
}

std::string module::state_json() const
{
    json_ptr root(cJSON_CreateObject());
    cJSON_AddBoolToObject(root.get(), "Enforcing", table_.active());
    if (!table_.active())
        cJSON_AddStringToObject(root.get(), "NotEnforcing", not_enforcing_.c_str());
    // The `netctrl rules` command looks these names up in the state file, so they have to change
    // together with show_rules().
    cJSON *rates = cJSON_AddArrayToObject(root.get(), "Rates");
    book_.rates().each([&](const std::string &mac, const rate &r) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "Mac", mac.c_str());
        cJSON_AddNumberToObject(item, "Up", r.up);
        cJSON_AddNumberToObject(item, "Down", r.down);
        cJSON_AddItemToArray(rates, item);
    });
    cJSON *limits = cJSON_AddArrayToObject(root.get(), "ConnLimits");
    book_.limits().each([&](const std::string &ip, int limit) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "Ip", ip.c_str());
        cJSON_AddNumberToObject(item, "Limit", limit);
        cJSON_AddItemToArray(limits, item);
    });
    cJSON_AddNumberToObject(root.get(), "Requests", (double)requests_);
    cJSON_AddNumberToObject(root.get(), "Ignored", (double)ignored_);
    cJSON_AddNumberToObject(root.get(), "Failed", (double)failed_);
    std::unique_ptr<char, void (*)(void *)> text(cJSON_Print(root.get()), cJSON_free);
    return text ? std::string(text.get()) + "\n" : "{}\n";
}

} // namespace netctrl
