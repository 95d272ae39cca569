// What the two modules hold: a rate rule per MAC and a connection limit per IPv4 address,
// each bounded.  Rate rules are never removed by their sender (a new rule replaces a
// MAC's old one), so the book keeps at most RATE_RULES_MAX of them and, to take one
// more, evicts the rule whose last request is the oldest: a guest gets a new request at
// every login and account update, so the rules evicted are those of guests long gone.
// Connection limits are removed at a guest's logout; the same bound and eviction keeps a
// book whose removals were lost from growing.
//
// Each change says what was before and what is after, so the enforcer (nft_limits.h)
// changes exactly that.  Not thread-safe: one thread (the bus loop) uses it.
#pragma once

#include <stddef.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace netctrl {

constexpr size_t RATE_RULES_MAX = 16384;
constexpr size_t CONN_LIMITS_MAX = 16384;

// kbit/s each way, 0 unlimited.  A rule with both 0 limits nothing and is not kept.
struct rate {
    int up = 0, down = 0;
    bool none() const { return up == 0 && down == 0; }
    bool operator==(const rate &o) const { return up == o.up && down == o.down; }
};

struct rate_change {
    std::string mac;
    rate before, after; // none(): no rule
};

// A limit of 0 is none.
struct conn_change {
    std::string ip;
    int before = 0, after = 0;
};

template <typename V> class bounded_map {
public:
    explicit bounded_map(size_t max) : max_(max) {}
    // The value of `key`, or `fallback`.
    V get(const std::string &key, V fallback) const
    {
        auto found = items_.find(key);
        return found == items_.end() ? fallback : found->second.value;
    }
    // Sets `key` (its newest), first evicting the oldest key when full; the evicted one
    // in `evicted` (false when none).
    bool put(const std::string &key, V value, std::pair<std::string, V> *evicted);
    void erase(const std::string &key);
    void clear() { items_.clear(), order_.clear(); }
    size_t size() const { return items_.size(); }
    // Oldest first.
    template <typename F> void each(F f) const
    {
        for (const std::string &key : order_)
            f(key, items_.at(key).value);
    }

private:
    struct item {
        V value;
        std::list<std::string>::iterator at;
    };
    size_t max_;
    std::unordered_map<std::string, item> items_;
    std::list<std::string> order_;
};

class rule_book {
public:
    explicit rule_book(size_t rates_max = RATE_RULES_MAX, size_t limits_max = CONN_LIMITS_MAX)
        : rates_(rates_max), limits_(limits_max)
    {
    }

    // A MAC's new rule (a negative rate keeps that direction); the changes it makes, an
    // eviction first.  Nothing when the rule is the one in force.
    std::vector<rate_change> set_rate(const std::string &mac, int up, int down);
    std::vector<conn_change> set_limit(const std::string &ip, int limit);
    std::vector<conn_change> del_limit(const std::string &ip);
    std::vector<conn_change> clear_limits();

    // How many addresses have the limit `limit` now; how many limit values are in use.
    size_t users_of_limit(int limit) const;
    size_t limit_values() const { return limit_users_.size(); }

    const bounded_map<rate> &rates() const { return rates_; }
    const bounded_map<int> &limits() const { return limits_; }

private:
    void count_limit(int limit, int delta);

    bounded_map<rate> rates_;
    bounded_map<int> limits_;
    std::unordered_map<int, size_t> limit_users_;
};

} // namespace netctrl
