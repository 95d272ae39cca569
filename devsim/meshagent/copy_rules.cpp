/*
 * Keeps the built-in copy rules and finds one by exact, case-sensitive name.
 */
#include "devsim/meshagent/copy_rules.h"

namespace meshagent {

namespace {

// Agent tables hold references to these entries, so they need static storage; new rules go before
// the null one.
const copy_rule rules[] = {
    {"/var/mem.db~auth-online", "/var/mem.db", "auth-online", "ip", "last check", "auth.update.online.users",
     "sentrad"},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

const copy_rule *find_rule(const std::string &name)
{
    for (const copy_rule *r = rules; r->name; r++)
        if (name == r->name)
            return r;
    return nullptr;
}

const copy_rule *all_rules() { return rules; }

} // namespace meshagent
