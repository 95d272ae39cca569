// The captive-portal API (RFC 8908): whether a guest is held, where it logs in, and how
// long an account with a time budget has left.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/db.h"

namespace portal_web {

constexpr const char *CAPTIVE_API_PATH = "/captive-portal/api";
constexpr const char *CAPTIVE_CONTENT_TYPE = "application/captive+json";

struct captive_state_t {
    bool captive = true;
    std::string portal_url;
    int64_t seconds_remaining = -1; // -1: no budget to tell
};

// {"captive": ..., "user-portal-url": ..., "seconds-remaining": ...} (the last only with
// a budget); "" when it cannot be made.
std::string captive_json(const captive_state_t &state);

// What an on-line user of an account (values in "auth-account" order) has left at uptime
// `now`: for an account of on-line hours, its hours less the time charged and the time
// since the user's "last check"; never below 0.  -1 for other accounts.
int64_t seconds_left(const db_val_t *account, int64_t last_check, int64_t now);

// The guest at `ip` as the table store has it: held unless it has a row in "auth-online";
// its account's budget when it has one.
captive_state_t captive_state_of(const std::string &ip, const std::string &portal_url);

} // namespace portal_web
