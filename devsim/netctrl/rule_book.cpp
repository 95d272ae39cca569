/*
 * Holds the rules in bounded maps and answers each setter with the changes an enforcer has to
 * make. A bounded_map pairs a hash of items with a list of keys, oldest request first, and each
 * item holds its place in that list, so the two must change together. limit_users_ counts the
 * addresses per limit value and has to follow every change of limits_.
 */
#include "devsim/netctrl/rule_book.h"

namespace netctrl {

template <typename V> bool bounded_map<V>::put(const std::string &key, V value, std::pair<std::string, V> *evicted)
{
    bool evicting = false;
    auto found = items_.find(key);
    if (found != items_.end()) {
        // Setting a key again moves it to the newest end, and evicts nothing even when the map is
        // full.
        order_.erase(found->second.at);
        items_.erase(found);
    } else if (items_.size() >= max_ && !order_.empty()) {
        // A reference into the list, so pop_front() has to come after its last use.
        const std::string &oldest = order_.front();
        *evicted = {oldest, items_.at(oldest).value};
        items_.erase(oldest);
        order_.pop_front();
        evicting = true;
    }
    order_.push_back(key);
    items_.emplace(key, item{value, std::prev(order_.end())});
    return evicting;
}

template <typename V> void bounded_map<V>::erase(const std::string &key)
{
    auto found = items_.find(key);
    if (found == items_.end())
        return;
    order_.erase(found->second.at);
    items_.erase(found);
}

// put() and erase() are defined here, not in the header, so another value type needs its own line.
template class bounded_map<rate>;
template class bounded_map<int>;

std::vector<rate_change> rule_book::set_rate(const std::string &mac, int up, int down)
{
    rate before = rates_.get(mac, rate());
    // With a rule of 1000 up and 2000 down, a request of -1 and 5000 gives 1000 and 5000.
    rate after{up < 0 ? before.up : up, down < 0 ? before.down : down};
    std::vector<rate_change> changes;
    if (after.none()) {
        rates_.erase(mac);
        if (!before.none())
            changes.push_back({mac, before, after});
        return changes;
    }
    std::pair<std::string, rate> evicted;
    // Done even for an unchanged rule, which then counts as the newest though no change is
    // reported for it.
    if (rates_.put(mac, after, &evicted))
        changes.push_back({evicted.first, evicted.second, rate()});
    if (!(after == before))
        changes.push_back({mac, before, after});
    return changes;
}

void rule_book::count_limit(int limit, int delta)
{
    if (limit <= 0)
        return;
    size_t &users = limit_users_[limit];
    // A count may go down only for a limit some address has, or it would wrap. A value that
    // reaches 0 is erased, so limit_values() counts just those in use.
    users = delta > 0 ? users + 1 : users - 1;
    if (users == 0)
        limit_users_.erase(limit);
}

size_t rule_book::users_of_limit(int limit) const
{
    auto found = limit_users_.find(limit);
    return found == limit_users_.end() ? 0 : found->second;
}

std::vector<conn_change> rule_book::set_limit(const std::string &ip, int limit)
{
    if (limit == 0)
        return del_limit(ip);
    int before = limits_.get(ip, 0);
    std::vector<conn_change> changes;
    std::pair<std::string, int> evicted;
    if (limits_.put(ip, limit, &evicted)) {
        count_limit(evicted.second, -1);
        changes.push_back({evicted.first, evicted.second, 0});
    }
    if (before != limit) {
        count_limit(before, -1);
        count_limit(limit, 1);
        changes.push_back({ip, before, limit});
    }
    return changes;
}

std::vector<conn_change> rule_book::del_limit(const std::string &ip)
{
    int before = limits_.get(ip, 0);
    if (before == 0)
        return {};
    limits_.erase(ip);
    count_limit(before, -1);
    return {{ip, before, 0}};
}

std::vector<conn_change> rule_book::clear_limits()
{
    std::vector<conn_change> changes;
    // The changes are built from the map, so they are listed before it is emptied.
    limits_.each([&](const std::string &ip, int limit) { changes.push_back({ip, limit, 0}); });
    limits_.clear();
    limit_users_.clear();
    return changes;
}

} // namespace netctrl
