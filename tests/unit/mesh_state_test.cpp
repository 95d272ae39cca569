// What a node knows of a copied table: its own changes found by comparison, other nodes'
// changes taken when they are newer, and every node ending with the same rows whatever
// order the changes came in.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "devsim/meshagent/table_state.h"
#include "devsim/meshagent/wire.h"

namespace {

using meshagent::change;
using meshagent::table_state;
using rows_t = std::map<std::string, std::string>;

// A node with a wall clock the test moves.
struct node {
    explicit node(const std::string &id, size_t max_removals = 4096)
        : state(id, [this] { return wall; }, max_removals)
    {
    }
    uint64_t wall = 1000;
    table_state state;
    rows_t table; // the node's table as the merge leaves it

    std::vector<change> edit(const rows_t &now)
    {
        table = now;
        return state.capture(table);
    }
    // Returns the removals the node answers with.
    std::vector<change> take(const std::vector<change> &incoming)
    {
        std::vector<change> answers;
        for (const meshagent::update &u : state.merge(incoming, answers)) {
            if (u.now.removed)
                table.erase(u.now.key);
            else
                table[u.now.key] = u.now.values;
        }
        return answers;
    }
};

std::vector<std::string> keys(const std::vector<change> &changes)
{
    std::vector<std::string> out;
    for (const change &c : changes)
        out.push_back(c.key + (c.removed ? "-" : "+"));
    return out;
}

TEST(MeshTableState, CaptureFindsNewChangedAndRemovedRowsOnce)
{
    node a("A");
    EXPECT_EQ(keys(a.edit({{"10.0.0.1", "{\"n\":1}"}, {"10.0.0.2", "{\"n\":2}"}})),
              (std::vector<std::string>{"10.0.0.1+", "10.0.0.2+"}));
    // Nothing changed: nothing to send.
    EXPECT_TRUE(a.state.capture(a.table).empty());
    std::vector<change> second = a.edit({{"10.0.0.1", "{\"n\":9}"}});
    EXPECT_EQ(keys(second), (std::vector<std::string>{"10.0.0.1+", "10.0.0.2-"}));
    // Stamps only grow, even while the wall clock stands still.
    EXPECT_LT(a.state.all()[0].stamp, second[1].stamp);
    // A removed row that comes back is a change again.
    EXPECT_EQ(keys(a.edit({{"10.0.0.1", "{\"n\":9}"}, {"10.0.0.2", "{\"n\":2}"}})),
              std::vector<std::string>{"10.0.0.2+"});
}

TEST(MeshTableState, NewerChangeWinsWhateverOrderItComesIn)
{
    node a("A"), b("B"), c("C");
    std::vector<change> added = a.edit({{"10.0.0.1", "{\"by\":\"a\"}"}});
    b.take(added);
    c.take(added);
    // B and C change the same row at once, B a little later by the clock.
    b.wall = 5000;
    c.wall = 4000;
    std::vector<change> from_b = b.edit({{"10.0.0.1", "{\"by\":\"b\"}"}});
    std::vector<change> from_c = c.edit({{"10.0.0.1", "{\"by\":\"c\"}"}});
    a.take(from_c);
    a.take(from_b);
    b.take(from_c); // older than B's own: refused
    c.take(from_b);
    for (node *n : {&a, &b, &c})
        EXPECT_EQ(n->table, (rows_t{{"10.0.0.1", "{\"by\":\"b\"}"}}));
    // An old copy that comes late changes nothing.
    EXPECT_TRUE(a.take(added).empty());
    EXPECT_EQ(a.table, (rows_t{{"10.0.0.1", "{\"by\":\"b\"}"}}));
}

TEST(MeshTableState, SameStampGoesToTheHigherNode)
{
    node a("A"), b("B");
    std::vector<change> from_a = a.edit({{"k", "{\"v\":\"a\"}"}});
    std::vector<change> from_b = b.edit({{"k", "{\"v\":\"b\"}"}});
    ASSERT_EQ(from_a[0].stamp, from_b[0].stamp);
    a.take(from_b);
    b.take(from_a);
    EXPECT_EQ(a.table, b.table);
    EXPECT_EQ(a.table.at("k"), "{\"v\":\"b\"}");
}

TEST(MeshTableState, RemovalIsKeptSoAnOlderCopyCannotBringTheRowBack)
{
    node a("A"), b("B");
    std::vector<change> added = a.edit({{"k", "{}"}});
    b.take(added);
    a.wall = 2000;
    std::vector<change> removed = a.edit({});
    b.take(removed);
    EXPECT_TRUE(b.table.empty());
    b.take(added); // the add again, late (a whole table sent before the removal)
    EXPECT_TRUE(b.table.empty());
    // A node that joins gets the removal too.
    node c("C");
    c.take(added);
    c.take(a.state.all());
    EXPECT_TRUE(c.table.empty());
}

TEST(MeshTableState, PartitionedNodesKeepEachOthersChanges)
{
    node a("A"), b("B");
    b.take(a.edit({{"1", "{}"}, {"2", "{}"}}));
    // Cut off: each side logs one in and A takes one off.
    a.wall = 3000;
    b.wall = 3000;
    a.edit({{"1", "{}"}, {"3", "{}"}});
    b.edit({{"1", "{}"}, {"2", "{}"}, {"4", "{}"}});
    // Healed: each sends its whole table.
    std::vector<change> whole_a = a.state.all(), whole_b = b.state.all();
    a.take(whole_b);
    b.take(whole_a);
    EXPECT_EQ(a.table, b.table);
    EXPECT_EQ(a.table, (rows_t{{"1", "{}"}, {"3", "{}"}, {"4", "{}"}}));
}

TEST(MeshTableState, OldestRemovalsAreForgottenBeyondTheBound)
{
    node a("A", 2);
    a.edit({{"1", "{}"}, {"2", "{}"}, {"3", "{}"}});
    a.edit({{"3", "{}"}});
    a.edit({});
    std::vector<std::string> left = keys(a.state.all());
    EXPECT_EQ(left.size(), 2u);
    // "3" went last; one of the two older removals was forgotten.
    EXPECT_NE(std::find(left.begin(), left.end(), "3-"), left.end());
}

// The agent's bound: a node cut off while more users than that were kicked elsewhere
// comes back with a row whose removal everybody has forgotten.
TEST(MeshTableState, RowRemovedLongBeforeItsRemovalWasForgottenNeverComesBack)
{
    const size_t bound = 4096;
    node a("A"), b("B"), c("C");
    std::vector<change> added = a.edit({{"10.0.0.1", "{}"}});
    b.take(added);
    c.take(added);
    // C is cut off.  Early on a guest logs in there; A kicks 10.0.0.1, then more users
    // than the bound log in and are kicked.
    c.wall = 1500;
    c.edit({{"10.0.0.1", "{}"}, {"10.0.0.8", "{}"}});
    a.wall = 2000;
    b.take(a.edit({}));
    rows_t many;
    for (size_t i = 0; i < bound; i++)
        many["10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)] = "{}";
    a.wall = 3000;
    b.take(a.edit(many));
    a.wall = 4000;
    b.take(a.edit({}));
    ASSERT_EQ(a.state.all().size(), bound); // 10.0.0.1's removal is forgotten
    // Late in the outage another guest logs in on C.
    c.wall = 5000;
    c.edit({{"10.0.0.1", "{}"}, {"10.0.0.8", "{}"}, {"10.0.0.9", "{}"}});
    // Healed: every node sends its whole table, and the answers go to every node.
    std::vector<change> whole_a = a.state.all(), whole_b = b.state.all(), whole_c = c.state.all();
    std::vector<change> answers = a.take(whole_c);
    std::vector<change> from_b = b.take(whole_c);
    answers.insert(answers.end(), from_b.begin(), from_b.end());
    EXPECT_EQ(keys(answers), (std::vector<std::string>{"10.0.0.1-", "10.0.0.8-", "10.0.0.1-", "10.0.0.8-"}));
    c.take(whole_a);
    c.take(whole_b);
    for (node *n : {&a, &b, &c}) {
        std::vector<change> more = n->take(answers);
        EXPECT_TRUE(more.empty()) << keys(more).size();
    }
    // The kicked user stays off; the guest of the outage's start, who cannot be told from
    // a forgotten removal, is off everywhere too (logs in again); the late one is on.
    for (node *n : {&a, &b, &c})
        EXPECT_EQ(n->table, (rows_t{{"10.0.0.9", "{}"}}));
    // A node that knows nothing (joins for the first time) takes every row.
    node d("D");
    d.take(whole_c);
    EXPECT_EQ(d.table.size(), 3u);
}

TEST(MeshWire, TableMessageRoundTripsAndBadOnesAreRefused)
{
    meshagent::table_message m{"/var/mem.db~auth-online", "025E00000101", true, true,
                               {{"10.0.0.1", 1734567890123ull, "025E00000201", false, "{\"ip\":\"10.0.0.1\",\"n\":5}"},
                                {"10.0.0.2", 7, "025E00000101", true, ""}}};
    std::string text = meshagent::encode(m);
    meshagent::table_message back;
    ASSERT_TRUE(meshagent::decode(text.data(), text.size(), back)) << text;
    EXPECT_EQ(back.table, m.table);
    EXPECT_EQ(back.node, m.node);
    EXPECT_TRUE(back.whole);
    EXPECT_TRUE(back.more);
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.rows[0].stamp, 1734567890123ull);
    EXPECT_EQ(back.rows[0].values, m.rows[0].values);
    EXPECT_TRUE(back.rows[1].removed);

    const std::string long_key(65, 'k');
    const char *bad[] = {
        "",
        "not json",
        R"({"table":"t","node":"n"})",
        R"({"table":"t","node":"","rows":[]})",
        R"({"table":"t","node":"n","rows":[{"key":"k","stamp":-1,"by":"n","values":{}}]})",
        R"({"table":"t","node":"n","rows":[{"key":"k","stamp":1.5,"by":"n","values":{}}]})",
        R"({"table":"t","node":"n","rows":[{"key":"k","stamp":1,"by":"n"}]})",
        R"({"table":"t","node":"n","rows":[{"key":"k","stamp":1,"by":"n","removed":true,"values":{}}]})",
        R"({"table":"t","node":"n","rows":[{"stamp":1,"by":"n","values":{}}]})",
    };
    for (const char *text_bad : bad) {
        meshagent::table_message out;
        EXPECT_FALSE(meshagent::decode(text_bad, strlen(text_bad), out)) << text_bad;
    }
    std::string too_long = R"({"table":"t","node":"n","rows":[{"key":")" + long_key +
                           R"(","stamp":1,"by":"n","values":{}}]})";
    meshagent::table_message out;
    EXPECT_FALSE(meshagent::decode(too_long.data(), too_long.size(), out));
}

} // namespace
