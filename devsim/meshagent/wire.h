// The agent's messages between nodes.
//
// A table message carries changes of one table as a JSON object:
//   {"table": "<database>~<table>", "node": "<sender>", "whole": true|false, "rows": [
//     {"key": "...", "stamp": N, "by": "<node>", "values": {<copied columns>}},
//     {"key": "...", "stamp": N, "by": "<node>", "removed": true}, ...]}
// "whole" marks a sender's whole table (sent to a node that (re)joined).  Many changes
// go in several messages; all but the last have "more": true.  A message that does not
// parse, or breaks a bound below, is dropped whole.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "devsim/meshagent/table_state.h"

namespace meshagent {

constexpr size_t max_message_bytes = 16u << 20;
constexpr size_t max_rows = 100000;
constexpr size_t max_name_bytes = 64; // keys and node ids

struct table_message {
    std::string table; // as "mesh.sync.table" names it
    std::string node;
    bool whole = false;
    bool more = false; // another message of the same changes follows
    std::vector<change> rows;
};

std::string encode(const table_message &m);
bool decode(const void *payload, size_t len, table_message &m);

} // namespace meshagent
