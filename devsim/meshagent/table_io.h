// A copied table in its database: its rows as the agent compares them, read in one
// snapshot while the node's processes go on writing, and the changes that won written
// back in short transactions, so that no writer of the node waits long for the agent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devsim/meshagent/copy_rules.h"
#include "devsim/meshagent/table_state.h"
#include "platform/host/sqlite_conn.h"

namespace meshagent {

using table_rows = std::map<std::string, std::string>; // key -> copied columns (JSON object text)

class table_io {
public:
    // `own_value` gives the value of the node's own column for a row that arrives.
    table_io(const copy_rule &rule, std::function<long long()> own_value);

    // Runs `work` in a read transaction: one snapshot of the database, which other
    // connections go on writing meanwhile.  False when the database or the table cannot be
    // used, or `work` failed.
    bool reading(const std::function<bool()> &work);
    // Inside reading(): false when no other connection has written the database since the
    // last call that gave true, so the table is as this agent left it.
    bool written_elsewhere();
    // The next written_elsewhere() gives true.
    void look_again() { seen_version_ = -1; }
    // Inside reading(): the rows of the table.
    bool read(table_rows &rows);
    // Makes the table follow `changes` in write transactions of at most `piece_rows` rows
    // and `piece_ms` each, each followed by a pause as long as it held the store (at
    // least `pause_ms`), so that a writer waiting for the store gets in between.  A row that is not as the change's `before` says any more was changed
    // by the node's processes since the last read: it is left as they made it (the next
    // read finds it, and it goes out as this node's change, the newest).  `changed`
    // counts the rows written or removed.
    bool apply(const std::vector<update> &changes, size_t &changed);

    // Small enough to be done within one time slice of a loaded machine's scheduler, so
    // the agent is seldom preempted while it holds the store.
    static constexpr size_t piece_rows = 200;
    static constexpr uint64_t piece_ms = 5;
    static constexpr unsigned pause_ms = 1;

private:
    struct writing; // the statements of one write transaction

    host_sqlite::conn *connection();
    bool load_columns();
    bool prepare(writing &w);
    bool apply_piece(writing &w, const std::vector<update> &changes, size_t &next, size_t &changed);
    bool apply_one(writing &w, const update &u, size_t &changed);

    const copy_rule &rule_;
    std::function<long long()> own_value_;
    host_sqlite::conn *conn_ = nullptr;
    std::vector<std::string> columns_; // copied columns, in the table's order
    std::string quoted_table_;
    long long seen_version_ = -1; // PRAGMA data_version at the last look
};

} // namespace meshagent
