#include "devsim/meshagent/agent.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "devsim/meshagent/wire.h"
#include "devsim/meshagent/writer.h"
#include "platform/log.h"

namespace meshagent {

namespace {

constexpr char log_module[] = "mesh";
constexpr char out_prefix[] = "mesh/out/";
constexpr char in_prefix[] = "mesh/in/";
constexpr char link_msg[] = "mesh/link/msg/";
constexpr char link_table[] = "mesh/link/table";
constexpr char link_hello[] = "mesh/link/hello";
constexpr char from_msg[] = "mesh/from/msg/";
constexpr char from_table[] = "mesh/from/table";
constexpr char from_hello[] = "mesh/from/hello";
constexpr char sync_topic[] = "mesh.sync.table";
constexpr char bridge_state[] = "$SYS/broker/connection/";

bool starts_with(const std::string &text, const char *prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

bool ends_with(const std::string &text, const char *suffix)
{
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

} // namespace

agent::agent(std::string self, transport &out, std::function<uint64_t()> steady_ms,
             const std::function<uint64_t()> &wall_ms, const std::function<long long()> &uptime)
    : self_(std::move(self)), out_(out), clock_ms_(std::move(steady_ms))
{
    for (const copy_rule *r = all_rules(); r->name; r++)
        tables_.push_back(std::make_unique<table>(*r, self_, wall_ms, uptime));
}

std::vector<std::string> agent::subscriptions()
{
    return {std::string(out_prefix) + "#", sync_topic, "mesh/from/#", std::string(bridge_state) + "+/state"};
}

void agent::start() { out_.publish(link_hello, nullptr, 0); }

void agent::on_message(const std::string &topic, const void *payload, size_t len)
{
    if (starts_with(topic, out_prefix) && topic.size() > strlen(out_prefix))
        out_.publish(link_msg + topic.substr(strlen(out_prefix)), payload, len);
    else if (topic == sync_topic)
        sync_request(std::string(static_cast<const char *>(payload), strnlen(static_cast<const char *>(payload), len)));
    else if (starts_with(topic, from_msg) && topic.size() > strlen(from_msg) && len == 0)
        notice(topic.substr(strlen(from_msg)));
    else if (starts_with(topic, from_msg) && topic.size() > strlen(from_msg))
        out_.publish(in_prefix + topic.substr(strlen(from_msg)), payload, len);
    else if (topic == from_table)
        copy_in(payload, len);
    else if (topic == from_hello)
        whole_later();
    else if (starts_with(topic, bridge_state) && ends_with(topic, "/state") && len == 1 &&
             static_cast<const char *>(payload)[0] == '1')
        link_up();
}

agent::table *agent::find(const std::string &name)
{
    for (auto &t : tables_)
        if (name == t->rule.name)
            return t.get();
    return nullptr;
}

bool agent::capture(table &t, std::vector<change> &made)
{
    made.clear();
    pid_t writer = lock_holder(t.rule.writer);
    if (writer && t.writer && writer != t.writer) {
        // A new writer empties the table as it starts (not yet, maybe): that is not the
        // mesh's doing.  What is in the table now is this node's; the rest comes from
        // the other nodes.
        t.state.forget();
        t.io.look_again();
        t.rejoin = "has a new writer";
        t.writer_since = clock_ms_();
        t.start_pending = true;
    }
    if (writer)
        t.writer = writer;
    if (!t.io.written_elsewhere())
        return true;
    table_rows rows;
    if (!t.io.read(rows))
        return false;
    bool starting = t.writer_since && clock_ms_() - t.writer_since < writer_start_ms;
    // Rows vanished since the new writer was seen and before it asked for a copy are its
    // start's doing (it speaks on the bus only once its start has emptied the table, and
    // logins may have refilled it since); so is an empty table with no writer in sight
    // (only a writer that starts empties its table).  Those rows were not removed: the
    // node joins again, and what is in the table now is its own.
    if (t.state.has_rows() && ((t.start_pending && starting && !t.state.has_all(rows)) || (!writer && rows.empty()))) {
        t.state.forget();
        t.start_pending = false;
        t.rejoin = "was emptied by its writer's start";
    }
    made = t.state.capture(rows);
    return true;
}

void agent::after_transaction(table &t)
{
    if (!t.rejoin)
        return;
    prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "%s %s; asking the mesh for it", t.rule.name,
               t.rejoin);
    t.rejoin = nullptr;
    out_.publish(link_hello, nullptr, 0);
}

void agent::send(const table &t, const std::vector<change> &rows, bool whole)
{
    for (size_t at = 0; at < rows.size(); at += send_piece_rows) {
        auto end = rows.begin() + (ptrdiff_t)std::min(rows.size(), at + send_piece_rows);
        table_message m{t.rule.name, self_, whole, end != rows.end(),
                        std::vector<change>(rows.begin() + (ptrdiff_t)at, end)};
        std::string text = encode(m);
        if (text.empty() || text.size() > max_message_bytes) {
            prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot send %zu rows of %s", m.rows.size(),
                       t.rule.name);
            continue;
        }
        out_.publish(link_table, text.data(), text.size());
    }
}

void agent::sync_request(const std::string &name)
{
    table *t = find(name);
    if (!t) {
        if (refused_.insert(name.substr(0, 128)).second)
            prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "no copy rule for \"%.128s\"; not copied",
                       name.c_str());
        return;
    }
    std::vector<change> made;
    if (!t->io.reading([&] { return capture(*t, made); })) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot read %s", t->rule.name);
        return;
    }
    t->start_pending = false;
    send(*t, made, false);
    after_transaction(*t);
}

void agent::copy_in(const void *payload, size_t len)
{
    table_message m;
    if (!decode(payload, len, m)) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "dropped an unreadable table message (%zu bytes)",
                   len);
        return;
    }
    table *t = find(m.table);
    if (!t || m.node == self_)
        return;
    if (m.more && t->more_from.size() < max_nodes)
        t->more_from[m.node] = clock_ms_();
    else
        t->more_from.erase(m.node);
    // What changed here and was not sent yet is stamped first, so that the newer of the
    // two changes of a row wins, not the one that came last.
    std::vector<change> made;
    if (!t->io.reading([&] { return capture(*t, made); })) {
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot read %s", t->rule.name);
        return;
    }
    std::vector<change> answers;
    std::vector<update> won = t->state.merge(m.rows, answers);
    made.insert(made.end(), answers.begin(), answers.end());
    size_t changed = 0;
    if (!t->io.apply(won, changed)) {
        // What the agent knows is not in the table: it takes the mesh's again.
        prod_debug(__func__, __LINE__, PROD_DBG_ERROR, log_module, "cannot write %s; asking the mesh for it",
                   t->rule.name);
        t->state.forget();
        t->io.look_again();
        t->rejoin = "was not written";
    }
    send(*t, made, false);
    after_transaction(*t);
    // Every change the agent wrote is followed by the table's notice, whether or not the
    // sender sends one (a whole table, or changes its node made while handling a message
    // from the mesh, have none behind them).
    t->changed_here = t->changed_here || changed > 0;
    if (changed)
        notice(t->rule.notice);
}

void agent::notice(const std::string &topic)
{
    for (const std::string &waiting : notices_)
        if (waiting == topic)
            return;
    if (notices_.empty())
        first_notice_ms_ = clock_ms_();
    notices_.push_back(topic);
}

void agent::tick(uint64_t now_ms)
{
    flush_notices(now_ms);
    if ((hello_due_ || whole_due_) && now_ms - due_since_ms_ >= settle_ms) {
        if (hello_due_)
            out_.publish(link_hello, nullptr, 0);
        if (whole_due_)
            send_whole();
        hello_due_ = whole_due_ = false;
    }
    if (now_ms - writers_checked_ms_ >= writer_check_ms) {
        writers_checked_ms_ = now_ms;
        check_writers();
    }
}

void agent::check_writers()
{
    for (auto &t : tables_) {
        pid_t writer = lock_holder(t->rule.writer);
        bool starting = t->writer_since && clock_ms_() - t->writer_since < writer_start_ms;
        if (!writer || (writer == t->writer && !starting))
            continue;
        std::vector<change> made;
        if (t->io.reading([&] { return capture(*t, made); }))
            send(*t, made, false);
        after_transaction(*t);
    }
}

void agent::flush_notices(uint64_t now_ms)
{
    if (notices_.empty() || now_ms - first_notice_ms_ < notice_delay_ms)
        return;
    std::vector<std::string> held;
    for (const std::string &topic : notices_) {
        table *t = nullptr;
        for (auto &candidate : tables_)
            if (topic == candidate->rule.notice)
                t = candidate.get();
        if (t && t->more_follows(now_ms)) {
            held.push_back(topic); // looked at again on the next turn
            continue;
        }
        if (t && !t->changed_here)
            continue;
        if (t)
            t->changed_here = false;
        out_.publish(in_prefix + topic, nullptr, 0);
    }
    notices_ = std::move(held);
}

bool agent::table::more_follows(uint64_t now_ms)
{
    for (auto at = more_from.begin(); at != more_from.end();)
        at = now_ms - at->second >= more_wait_ms ? more_from.erase(at) : std::next(at);
    return !more_from.empty();
}

void agent::link_up()
{
    hello_due_ = true;
    whole_later();
}

void agent::whole_later()
{
    if (!hello_due_ && !whole_due_)
        due_since_ms_ = clock_ms_();
    whole_due_ = true;
}

void agent::send_whole()
{
    for (auto &t : tables_) {
        std::vector<change> made;
        if (!t->io.reading([&] { return capture(*t, made); }))
            continue; // no such table here (yet): nothing to send
        send(*t, t->state.all(), true);
        after_transaction(*t);
    }
}

} // namespace meshagent
