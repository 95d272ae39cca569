// The mesh agent of one node: the one ordered path between the node's broker and the
// other nodes.
//
// Topics on the node's broker:
//   mesh/out/<topic>     what the node's processes hand to the mesh (mesh_sync_msg)
//   mesh.sync.table      a process asks for a table to be copied ("<database>~<table>")
//   mesh/in/<topic>      what the agent delivers from the other nodes (the bus hands it
//                        to the handlers of <topic>)
//   mesh/link/...        what the agent sends; the backhaul bridges carry it to every
//                        other node, where it arrives as mesh/from/...:
//       msg/<topic>      a message of mesh/out/<topic>, as it was
//       table            changes of a table (wire.h)
//       hello            a node (re)joined: every node sends it its whole tables
//   $SYS/broker/connection/<bridge>/state   "1" when a bridge of this broker is up
//
// Order: everything the node hands to the mesh goes out in the order the agent got it,
// and a table request is answered in its place: the changes of a table go out before
// the notice that followed the request (sentrad asks for "auth-online", then sends
// "auth.update.online.users").  A receiving agent writes the changes into its table
// before it delivers the next message, so the notice's handler sees the new table.
// A bare notice (no payload, as "auth.update.online.users") says only "look again": it
// waits `notice_delay_ms`, one that is already waiting is not delivered twice, and the
// notice of a copied table is delivered only when the agent has changed that table
// since its last one (what the node's processes changed themselves they follow
// already), and always when it has, whether or not the sender sent one; while changes
// that come in several messages are not all in, it waits for them (`more_wait_ms`).  So a burst of changes makes a node rebuild a few times a second at most,
// from the newest table, and not at all for changes it made itself.  Changes are
// compared with what the node knows (table_state.h): the latest change of a row wins,
// on every node alike.  A node that joins or comes back sends "hello" and
// its own whole tables, and gets every other node's; so does a node whose table writer
// (sentrad) started again, since it emptied its table at its start.  Links that come up
// and hellos that arrive within `settle_ms` get one whole table, not one each.
//
// The store: the agent reads a table in a read transaction (the node's processes go on
// writing), sends only what changed since its last look, in messages of at most
// `send_piece_rows` rows, and writes what arrives in short write transactions
// (table_io.h), so a login never waits long behind a copy.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devsim/meshagent/copy_rules.h"
#include "devsim/meshagent/table_io.h"
#include "devsim/meshagent/table_state.h"

namespace meshagent {

class transport {
public:
    virtual ~transport() = default;
    virtual void publish(const std::string &topic, const void *data, size_t len) = 0;
};

class agent {
public:
    // `steady_ms` times the waiting notices, `wall_ms` stamps the changes, `uptime` is
    // what a row that arrives gets in its node's own column.
    agent(std::string self, transport &out, std::function<uint64_t()> steady_ms,
          const std::function<uint64_t()> &wall_ms, const std::function<long long()> &uptime);

    // The topics the agent takes from the node's broker.
    static std::vector<std::string> subscriptions();
    // Connected to the node's broker: asks the other nodes for their tables.
    void start();
    void on_message(const std::string &topic, const void *payload, size_t len);
    // Called often: delivers the waiting notices once the first of them has waited
    // `notice_delay_ms`, and every `writer_check_ms` looks whether a table has a new writer.
    void tick(uint64_t now_ms);

    static constexpr uint64_t notice_delay_ms = 250;
    // Links that come up and hellos that come within this time get one answer.
    static constexpr uint64_t settle_ms = 100;
    static constexpr size_t send_piece_rows = 1000;
    // The table's notice waits while changes that come in several messages are not all
    // in, for each sender up to this long after its last message.
    static constexpr uint64_t more_wait_ms = 1000;
    static constexpr size_t max_nodes = 64; // senders of changes in several messages
    static constexpr uint64_t writer_check_ms = 1000;
    // How long after a new writer was seen an empty table is its start's doing.
    static constexpr uint64_t writer_start_ms = 30000;

private:
    struct table {
        table(const copy_rule &r, const std::string &self, std::function<uint64_t()> wall_ms,
              std::function<long long()> uptime)
            : rule(r), state(self, std::move(wall_ms)), io(r, std::move(uptime))
        {
        }
        const copy_rule &rule;
        table_state state;
        table_io io;
        bool changed_here = false; // the agent wrote the table since its last notice
        pid_t writer = 0;           // the writer last seen
        uint64_t writer_since = 0;  // when a new writer was seen (0: the first one)
        bool start_pending = false; // the new writer has not asked for a copy yet
        const char *rejoin = nullptr; // why the node asks for the mesh's table (none: it does not)
        // The nodes whose changes come in several messages, with when the last one came.
        std::map<std::string, uint64_t> more_from;
        // True while a node's next message is awaited (up to `more_wait_ms`).
        bool more_follows(uint64_t now_ms);
    };

    table *find(const std::string &name);
    void sync_request(const std::string &name);
    void copy_in(const void *payload, size_t len);
    void link_up();
    void send_whole();
    // Inside the table's read transaction: stamps what changed here since the last look.
    bool capture(table &t, std::vector<change> &made);
    // In messages of at most `send_piece_rows` rows.
    void send(const table &t, const std::vector<change> &rows, bool whole);
    // The whole tables go out once the links and hellos that asked for them settle.
    void whole_later();
    void notice(const std::string &topic);
    void after_transaction(table &t);
    void flush_notices(uint64_t now_ms);
    void check_writers();

    std::string self_;
    transport &out_;
    std::vector<std::unique_ptr<table>> tables_;
    std::set<std::string> refused_; // table names without a copy rule, logged once
    std::vector<std::string> notices_; // waiting, in order of arrival
    uint64_t first_notice_ms_ = 0;   // when the first of them came (0: none waits)
    uint64_t writers_checked_ms_ = 0;
    bool hello_due_ = false; // a link came up: say hello
    bool whole_due_ = false; // a link came up or a node said hello: send the whole tables
    uint64_t due_since_ms_ = 0;
    std::function<uint64_t()> clock_ms_;
};

} // namespace meshagent
