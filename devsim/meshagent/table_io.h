// A copied table in its database: its rows as the agent compares them, and the changes
// that won written back.  All of it inside one write transaction of the database, so
// that nothing another process writes falls between the read and the write.
#pragma once

#include <stddef.h>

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

    // Runs `work` with the database's write lock held, committing when it gives true.
    // False when the database or the table cannot be used, or `work` failed.
    bool transaction(const std::function<bool()> &work);
    // Inside transaction(): false when no other connection has written the database
    // since the last call that gave true, so the table is as this agent left it.
    bool written_elsewhere();
    // The next written_elsewhere() gives true.
    void look_again() { seen_version_ = -1; }
    // Inside transaction(): the rows of the table.
    bool read(table_rows &rows);
    // Inside transaction(): makes the table follow `changes`; `changed` counts the rows
    // written or removed.
    bool apply(const std::vector<update> &changes, size_t &changed);

private:
    bool load_columns();
    bool apply_one(const change &c, size_t &changed);

    const copy_rule &rule_;
    std::function<long long()> own_value_;
    host_sqlite::conn *conn_ = nullptr;
    std::vector<std::string> columns_; // copied columns, in the table's order
    std::string quoted_table_;
    long long seen_version_ = -1; // PRAGMA data_version at the last look
};

} // namespace meshagent
