// What one node knows of a replicated table: for every row key the latest change it has
// seen, from any node, with its stamp.
//
// A stamp is a hybrid logical clock in milliseconds: never below the wall clock, always
// above every stamp this node has seen.  Of two changes of one row the one with the
// higher stamp wins, a tie goes to the higher node id, so every node that has seen the
// same changes holds the same rows whatever order they came in.  A removed row is kept
// as a removal (without values) so that an older copy of the row cannot bring it back;
// the oldest removals are forgotten beyond `max_removals`, and the stamp of the newest
// one forgotten is kept: a row the node does not know, stamped no later than that, may
// be one of them (a node cut off for a long time sends it back), so it is refused and
// answered with a removal that beats it, which every node takes.  A row that came to a
// node cut off while more removals than the bound went by elsewhere is lost that way
// too: a user logs in again rather than a removed one coming back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace meshagent {

struct change {
    std::string key;
    uint64_t stamp = 0;
    std::string node;   // who made it
    bool removed = false;
    std::string values; // the row's copied columns as a JSON object text; empty when removed
};

// A change of another node that won, with what this node held of the row before it.
struct update {
    change now;
    bool had_row = false; // a row, not a removal nor unknown
    std::string before;   // its values
};

// True when `a` wins over `b`.
bool wins(const change &a, const change &b);

class table_state {
public:
    table_state(std::string self, std::function<uint64_t()> wall_ms, size_t max_removals = 4096);

    // Compares the table as it is now (key -> values) with what this node knows and
    // stamps every difference as a change of this node: new and changed rows, and
    // removals of rows that are gone.  Returns those changes.
    std::vector<change> capture(const std::map<std::string, std::string> &rows);
    // Takes changes of other nodes; returns those that won, which the table must follow.
    // The removals that answer refused rows (see above) go to `answers`, to be sent.
    std::vector<update> merge(const std::vector<change> &incoming, std::vector<change> &answers);
    // Everything known, removals included (what a node that joins is sent).
    std::vector<change> all() const;
    // Forgets every row and removal (the stamps go on growing): the node joins again.
    void forget();
    // True when a row (not a removal) is known.
    bool has_rows() const { return known_.size() > removals_; }
    // True when every known row (not a removal) is in `rows`.
    bool has_all(const std::map<std::string, std::string> &rows) const;

private:
    uint64_t next_stamp();
    void forget_old_removals();

    std::string self_;
    std::function<uint64_t()> wall_ms_;
    size_t max_removals_;
    uint64_t clock_ = 0;
    std::map<std::string, change> known_;
    size_t removals_ = 0;
    uint64_t forgotten_ = 0; // the stamp of the newest removal forgotten
};

} // namespace meshagent
