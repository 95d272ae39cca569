// The tables the mesh agent copies between nodes, and how.
//
// A table is copied row by row, each row known by its key column.  A node's own column
// is never copied: it holds a value that only means something on the node that wrote it
// ("last check" of "auth-online" is an uptime of that node), so each node keeps its own,
// and a row that arrives from another node starts it from this node's uptime.  After a
// copy the agent hands the table's notice to this node's handlers when no notice of the
// sender follows (a whole table sent to a node that (re)joined).  The table's writer is
// the process that empties it when it starts (sentrad): a new writer makes the node join
// again, so that its empty table is not taken for the removal of every row.
#pragma once

#include <string>

namespace meshagent {

struct copy_rule {
    const char *name;       // as "mesh.sync.table" names it: "<database>~<table>"
    const char *db_path;    // the database's device path
    const char *table;
    const char *key;        // the unique column rows are known by
    const char *own_column; // this node's own column
    const char *notice;     // the handlers' topic after a copy
    const char *writer;     // the single-instance lock of the table's writer
};

// The rule of a "mesh.sync.table" name; null when the agent does not copy that table.
const copy_rule *find_rule(const std::string &name);
// Every rule, ended by one whose name is null.
const copy_rule *all_rules();

} // namespace meshagent
