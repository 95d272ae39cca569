// The captive-portal API's view of a guest on the real table store, while other
// processes (sentrad, the mesh agent, sqlite3) change the tables under it: what the web
// server keeps between requests never outlives a commit.

#include "portal_web/captive.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/db_owner.h"
#include "platform/devroot.h"
#include "tables/account.h"
#include "tables/online.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_device_root.h"

namespace {

const std::string &root = test_root::device_root();
constexpr const char *IP = "192.168.0.50";
constexpr const char *URL = "http://192.168.0.254/portal";

// Runs SQL on a database file in a process of its own, as another writer would.
void other_process_runs(const std::string &file, const std::string &sql)
{
    testsupport::command_result r =
        testsupport::run_command("sqlite3 " + testsupport::shell_quoted(file) + " " + testsupport::shell_quoted(sql) +
                                 " 2>&1");
    ASSERT_EQ(r.status, 0) << sql << ": " << r.out;
}

TEST(CaptiveState, EveryCommitOfAnotherProcessIsSeenAtTheNextRequest)
{
    db_table_t *accounts = get_auth_acct_table();
    ASSERT_NE(get_auth_ol_table(), nullptr);
    ASSERT_NE(accounts, nullptr);
    const std::string online_file = dev_path("/var/mem.db"), accounts_file = dev_path("/etc/db/auth.db");

    // Asked twice with nothing changed: the same answer.
    for (int i = 0; i < 2; i++) {
        portal_web::captive_state_t state = portal_web::captive_state_of(IP, URL);
        EXPECT_TRUE(state.captive);
        EXPECT_EQ(state.portal_url, URL);
        EXPECT_EQ(state.seconds_remaining, -1);
    }

    other_process_runs(online_file, std::string("INSERT INTO \"auth-online\" (\"type\", \"user id\", \"ip\", \"last check\") "
                                                "VALUES ('Web', 0, '") + IP + "', 0)");
    EXPECT_FALSE(portal_web::captive_state_of(IP, URL).captive) << "a login of another process";
    EXPECT_TRUE(portal_web::captive_state_of("192.168.0.51", URL).captive);

    // A user of an account with two hours: its budget follows the account's used time.
    db_val_t values[AUTH_ACCT_COL_NUM] = {};
    values[AUTH_ACCT_COL_ENABLED].i = 1;
    values[AUTH_ACCT_COL_USERNAME].s = "budget";
    values[AUTH_ACCT_COL_PASSWORD].s = "pw";
    values[AUTH_ACCT_COL_REMARK].s = "";
    values[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_PERIOD;
    values[AUTH_ACCT_COL_PERIOD].s = "2";
    int id = accounts->add(accounts, values);
    ASSERT_GT(id, 0);
    other_process_runs(online_file, "UPDATE \"auth-online\" SET \"user id\" = " + std::to_string(id) +
                                        ", \"last check\" = 1000000000 WHERE \"ip\" = '" + IP + "'");
    EXPECT_EQ(portal_web::captive_state_of(IP, URL).seconds_remaining, 7200);
    other_process_runs(accounts_file, "UPDATE \"auth-account\" SET \"used time\" = 600 WHERE \"id\" = " +
                                          std::to_string(id));
    EXPECT_EQ(portal_web::captive_state_of(IP, URL).seconds_remaining, 6600) << "a charge of another process";

    other_process_runs(online_file, std::string("DELETE FROM \"auth-online\" WHERE \"ip\" = '") + IP + "'");
    EXPECT_TRUE(portal_web::captive_state_of(IP, URL).captive) << "a kick of another process";
}

TEST(CommitMark, ChangesWithEveryCommitAndOnlyThen)
{
    db_table_t *online = get_auth_ol_table();
    ASSERT_NE(online, nullptr);
    const std::string file = dev_path("/var/mem.db");
    std::optional<db_mark_t> before = db_commit_mark(online);
    ASSERT_TRUE(before);
    EXPECT_EQ(db_commit_mark(online), before) << "no commit in between";
    row_ptr none(online->find(online, AUTH_OL_COL_IP, db_str("10.1.1.1")));
    EXPECT_EQ(db_commit_mark(online), before) << "a read is no commit";

    other_process_runs(file, "INSERT INTO \"auth-online\" (\"ip\") VALUES ('10.1.1.1')");
    std::optional<db_mark_t> after_insert = db_commit_mark(online);
    ASSERT_TRUE(after_insert);
    EXPECT_NE(after_insert, before);
    // The store's own writes count too, and so does a checkpoint that starts the log anew.
    ASSERT_TRUE(online->del_by(online, AUTH_OL_COL_IP, db_str("10.1.1.1")));
    std::optional<db_mark_t> after_delete = db_commit_mark(online);
    EXPECT_NE(after_delete, after_insert);
    other_process_runs(file, "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO \"auth-online\" (\"ip\") VALUES ('10.1.1.2')");
    EXPECT_NE(db_commit_mark(online), after_delete);

    db_table_t unbound = {};
    EXPECT_FALSE(db_commit_mark(&unbound));
}

} // namespace
