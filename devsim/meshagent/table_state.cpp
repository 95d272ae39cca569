/*
 * Keeps one node's view of a replicated table and settles which change of a row stands. Local
 * differences enter through capture(), which stamps them; changes of other nodes enter through
 * merge(), which keeps the winners and hands them back for the table to follow. Both work on the
 * same known_ map, clock_ and removals_ count. The table has to follow merge()'s updates before
 * the next capture(), or its old rows are stamped as newer changes of this node.
 */
#include "devsim/meshagent/table_state.h"

#include <algorithm>

namespace meshagent {

// The comparison is strict: a change equal in both stamp and node loses, so merge() drops one that
// arrives a second time.
bool wins(const change &a, const change &b)
{
    if (a.stamp != b.stamp)
        return a.stamp > b.stamp;
    return a.node > b.node;
}

table_state::table_state(std::string self, std::function<uint64_t()> wall_ms, size_t max_removals)
    : self_(std::move(self)), wall_ms_(std::move(wall_ms)), max_removals_(max_removals)
{
}

uint64_t table_state::next_stamp()
{
    // With clock_ at 1000, a wall clock of 990 gives 1001 and one of 1500 gives 1500, so a wall
    // clock set back cannot repeat a stamp.
    clock_ = std::max(clock_ + 1, wall_ms_());
    return clock_;
}

std::vector<change> table_state::capture(const std::map<std::string, std::string> &rows)
{
    std::vector<change> made;
    for (const auto &[key, values] : rows) {
        auto found = known_.find(key);
        if (found != known_.end() && !found->second.removed && found->second.values == values)
            continue;
        change c{key, next_stamp(), self_, false, values};
        if (found != known_.end() && found->second.removed)
            removals_--;
        known_[key] = c;
        made.push_back(std::move(c));
    }
    for (auto &[key, known] : known_) {
        if (known.removed || rows.count(key))
            continue;
        known = change{key, next_stamp(), self_, true, std::string()};
        removals_++;
        made.push_back(known);
    }
    forget_old_removals();
    return made;
}

std::vector<update> table_state::merge(const std::vector<change> &incoming, std::vector<change> &answers)
{
    std::vector<update> won;
    for (const change &c : incoming) {
        clock_ = std::max(clock_, c.stamp);
        auto found = known_.find(c.key);
        if (found == known_.end() && c.stamp <= forgotten_) {
            // Maybe removed, and the removal forgotten: refused, and the sender (and every
            // node that took the row) is told to remove it.  An old removal adds nothing.
            if (!c.removed) {
                // One above forgotten_ is enough to win: with forgotten_ at 500, a row stamped 480
                // is answered by a removal stamped 501.
                change answer{c.key, forgotten_ + 1, self_, true, std::string()};
                clock_ = std::max(clock_, answer.stamp);
                known_.emplace(c.key, answer);
                removals_++;
                answers.push_back(std::move(answer));
            }
            continue;
        }
        update u{c, false, std::string()};
        if (found != known_.end()) {
            if (!wins(c, found->second))
                continue;
            // The old values can be moved out because the entry is overwritten with `c` below.
            if (found->second.removed)
                removals_--;
            else
                u = update{c, true, std::move(found->second.values)};
        }
        if (c.removed)
            removals_++;
        known_[c.key] = c;
        won.push_back(std::move(u));
    }
    forget_old_removals();
    return won;
}

std::vector<change> table_state::all() const
{
    std::vector<change> out;
    out.reserve(known_.size());
    for (const auto &kv : known_)
        out.push_back(kv.second);
    return out;
}

bool table_state::has_all(const std::map<std::string, std::string> &rows) const
{
    for (const auto &[key, known] : known_)
        if (!known.removed && !rows.count(key))
            return false;
    return true;
}

void table_state::forget()
{
    known_.clear();
    removals_ = 0;
    forgotten_ = 0;
}

void table_state::forget_old_removals()
{
    if (removals_ <= max_removals_)
        return;
    std::vector<std::pair<uint64_t, std::string>> removed;
    for (const auto &[key, c] : known_)
        if (c.removed)
            removed.emplace_back(c.stamp, key);
    std::sort(removed.begin(), removed.end());
    // removals_ equals the number of removed entries and is above the bound here, so the
    // subtraction cannot wrap; 4099 removals with a bound of 4096 drop the 3 oldest.
    for (size_t i = 0; i < removed.size() - max_removals_; i++) {
        forgotten_ = std::max(forgotten_, removed[i].first);
        known_.erase(removed[i].second);
    }
    removals_ = max_removals_;
}

} // namespace meshagent
