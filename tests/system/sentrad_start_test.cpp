// sentrad as a process: its lock, its tables, a second instance, its signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "platform/db_owner.h"
#include "tables/host_mac.h"
#include "tables/online.h"
#include "tables/usermgr.h"
#include "tests/support/device.h"

namespace {

using test_device::DeviceTest;

// Reads the monotonic clock, so a change of the wall clock during a test can't distort a measured
// time. The seconds are widened to 64 bits before the multiplication, which could overflow a
// 32-bit time_t. Example: 2 s and 345678901 ns give 2345.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Turns a raw wait status into words for failure messages. The exit code sits inside the status,
// so on Linux a raw 65280 reads "exit 255".
std::string wait_status_text(int status)
{
    // Tested first, since -1 stands here for a process that has not ended and holds no exit code
    // or signal to decode.
    if (status == -1)
        return "still running";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

class SentradStartTest : public DeviceTest {};

TEST_F(SentradStartTest, TakesItsLockAndOpensItsTables)
{
    std::string why;
    pid_t pid = dev.start_sentrad(&why);
    ASSERT_GT(pid, 0) << why;
    // The lock must name the very process just started, not merely be held.
    EXPECT_EQ(dev.lock_holder("sentrad"), pid);

    // Each table, with its stored column names as other services spell them.
    const struct {
        const char *db, *table, *columns;
    } tables[] = {
        {"auth", "auth-account",
         "`on`, `name`, `password`, `remark`, `period type`, `period`, `online limit`, `conn limit`, `up`, "
         "`down`, `used time`"},
        {"/var/mem.db", "auth-online",
         "`type`, `user id`, `username`, `mac`, `ip`, `interface`, `start time`, `last check`, `ppp notify`"},
        {"default", "auth-white", "`enabled`, `type`, `address`, `remark`"},
        {"/var/mem.db", "auth-host-mac", "`mac`, `host`"},
        {"/var/mem.db", "auth-smsuser", "`phone`, `code`, `start-time`"},
        {"/var/mem.db", "auth-email", "`account`, `code`, `share-count`, `delete-time`"},
    };
    for (const auto &t : tables) {
        SCOPED_TRACE(t.table);
        ASSERT_TRUE(dev.table_exists(t.db, t.table));
        // The inner SELECT names every expected column, so a missing or misspelt one is an SQL
        // error and can't give "0". The count also requires the table to be empty after a start.
        EXPECT_EQ(dev.query(t.db, std::string("SELECT count(*) FROM (SELECT ") + t.columns + " FROM `" + t.table +
                                      "`)"),
                  std::vector<std::string>{"0"});
    }
}

// Every start rebuilds the host records from the device's client list: a record of each
// client not black-listed that has a name (its host name, else its remark), and nothing
// of what was there before.
TEST_F(SentradStartTest, StartRebuildsTheHostRecordsFromTheClientList)
{
    db_table_t *clients = get_usermgr_table();
    db_table_t *hosts = get_host_mac_table();
    ASSERT_TRUE(clients && hosts);
    // One client for each case: a host name, a black-listed client with a name, only a remark, and
    // neither. Only the first and third may yield a record.
    const struct {
        const char *mac, *hostname, *remark;
        int black;
    } list[] = {
        {"02:00:00:00:00:01", "laptop", "", 0},
        {"02:00:00:00:00:02", "evil", "", 1},
        {"02:00:00:00:00:03", "", "printer", 0},
        {"02:00:00:00:00:04", "", "", 0},
    };
    // The clients must be stored before sentrad starts, because the start is what reads them.
    for (const auto &c : list) {
        db_val_t v[USERMGR_COL_NUM] = {};
        v[USERMGR_COL_MAC].s = c.mac;
        v[USERMGR_COL_IP].s = "";
        v[USERMGR_COL_HOSTNAME].s = c.hostname;
        v[USERMGR_COL_REMARK].s = c.remark;
        v[USERMGR_COL_BLACK].i = c.black;
        v[USERMGR_COL_OFF_TIME].s = "";
        v[USERMGR_COL_NODE].s = "";
        ASSERT_TRUE(clients->add(clients, v)) << c.mac;
    }
    // This address belongs to no client, so the record can be gone afterwards only if the start
    // cleared the table.
    db_val_t stale[HOST_MAC_COL_NUM] = {};
    stale[HOST_MAC_COL_MAC].s = "02:00:00:00:00:99";
    stale[HOST_MAC_COL_HOST].s = "gone";
    ASSERT_TRUE(hosts->add(hosts, stale));

    std::string why;
    ASSERT_GT(dev.start_sentrad(&why), 0) << why;
    EXPECT_EQ(dev.query("/var/mem.db", "SELECT `mac`, `host` FROM `auth-host-mac` ORDER BY `mac`"),
              (std::vector<std::string>{"02:00:00:00:00:01|laptop", "02:00:00:00:00:03|printer"}));
}

TEST_F(SentradStartTest, SecondInstanceExits255TouchingNothing)
{
    std::string why;
    pid_t first = dev.start_sentrad(&why);
    ASSERT_GT(first, 0) << why;

    // A user on line, as the first instance would keep it.
    db_table_t *online = get_auth_ol_table();
    ASSERT_NE(online, nullptr);
    db_val_t row[OL_COL_NUM] = {};
    row[AUTH_OL_COL_TYPE].s = "Web";
    row[AUTH_OL_COL_USERNAME].s = "guest";
    row[AUTH_OL_COL_MAC].s = "AA:BB:CC:DD:EE:FF";
    row[AUTH_OL_COL_IP].s = "192.168.0.20";
    row[AUTH_OL_COL_INTF].s = "br0";
    row[AUTH_OL_COL_START_TIME].s = "2024-03-05 10:00:00";
    ASSERT_TRUE(online->add(online, row));
    // Taken after the add and with all columns, so the later comparison notices a changed field as
    // well as a lost or extra row.
    auto rows_before = dev.query("/var/mem.db", "SELECT * FROM `auth-online`");

    int64_t started = now_ms();
    pid_t second = dev.start_program("sentrad-second", "sentrad/sentrad");
    ASSERT_GT(second, 0);
    int status = dev.wait_exit(second, 5000);
    int64_t took = now_ms() - started;
    // WEXITSTATUS means something only after WIFEXITED, hence the order. On failure the text tells
    // a timeout from a signal.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << wait_status_text(status);
    // A failed start would wait a second first; the lock refuses at once.
    EXPECT_LT(took, 1000);
    EXPECT_EQ(dev.output(second), "");
    EXPECT_EQ(dev.query("/var/mem.db", "SELECT * FROM `auth-online`"), rows_before);
    EXPECT_TRUE(dev.running(first));
    EXPECT_EQ(dev.lock_holder("sentrad"), first);
}

TEST_F(SentradStartTest, TableThatCannotBeOpenedEndsTheStartAfterASecond)
{
    // A folder where the database "auth" should be: the store cannot open it.
    const std::string db = dev.db_file("auth");
    // create_directory returns false when the folder already exists, so whatever is at the path
    // goes first.
    std::filesystem::remove_all(db);
    ASSERT_TRUE(std::filesystem::create_directory(db));
    // Later tests of this process use the same root.
    struct mend {
        std::string path;
        // A destructor, because a failing ASSERT returns from the test early. The error_code
        // overload keeps a failed removal from throwing here, which would end the whole test
        // process.
        ~mend()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } mend_root{db};
    int64_t started = now_ms();
    pid_t pid = dev.start_program("sentrad", "sentrad/sentrad");
    ASSERT_GT(pid, 0);
    int status = dev.wait_exit(pid, 10000);
    int64_t took = now_ms() - started;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << wait_status_text(status);
    // A refused lock also exits with 255, so only the time tells the two failures apart: under
    // 1000 ms there, at least 1000 ms here.
    EXPECT_GE(took, 1000);
}

TEST_F(SentradStartTest, TerminatingSignalsAreLoggedAndEndTheProcess)
{
    const int fatal[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGIO, SIGPROF, SIGVTALRM};
    // Each signal needs a fresh process, and the previous one must have ended first, or its lock
    // would turn the new one away.
    for (int signo : fatal) {
        SCOPED_TRACE("signal " + std::to_string(signo));
        std::string why;
        pid_t pid = dev.start_sentrad(&why);
        ASSERT_GT(pid, 0) << why;
        if (signo == SIGTERM) {
            // Ignored signals leave it running.
            ASSERT_EQ(kill(pid, SIGPIPE), 0);
            // kill also succeeds on a process that has died but is not yet reaped, so these two
            // calls prove little. If either signal had ended sentrad, the status checked below
            // would not match SIGTERM.
            ASSERT_EQ(kill(pid, SIGCHLD), 0);
        }
        ASSERT_EQ(kill(pid, signo), 0);
        int status = dev.wait_exit(pid, 20000);
#ifdef SANITIZE_BUILD
        // This build ends its loop on SIGTERM and exits after its leak check.
        if (signo == SIGTERM) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wait_status_text(status) << dev.output(pid);
            EXPECT_EQ(dev.output(pid).find("LeakSanitizer"), std::string::npos) << dev.output(pid);
        } else
#endif
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << wait_status_text(status);
        // Checked in both builds, since the else above covers only the status check. For SIGTERM,
        // number 15 on Linux, the text sought is "KILLed (signo=15), exiting ...".
        EXPECT_NE(dev.output(pid).find("KILLed (signo=" + std::to_string(signo) + "), exiting ..."),
                  std::string::npos)
            << dev.output(pid);
    }
}

} // namespace
