// Configuration store: what a commit saves, refused keys, bounded reads, integer
// readings and visibility across processes.
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/devroot.h"
#include "platform/host/cfg_admin.h"
#include "tests/support/temp_device_root.h"

namespace {

// Checks the configuration store from two sides: values written through the device's calls are
// read back through the admin calls, and the other way round. Running values reach the saved area
// by a commit, the factory area has a commit of its own, and defaults stay apart from both.
// Success is told differently by the two families: the prod_cfm calls answer 0 and a negative
// number on failure, ApmibSetValue 1 and 0. The fallback text of the read helper keeps an unset
// key apart from an empty value.
std::string get(cfg_area area, const char *key) { return cfg_admin_get(area, key).value_or("<unset>"); }

TEST(Cfg, CommitSavesRunningValuesAndTheFactoryAreaSeparately)
{
    ASSERT_EQ(prod_cfm_set_val("wl.ssid", "first"), 0);
    ASSERT_EQ(ApmibSetValue("VQ_VEK_SN", "SN-1"), 1);
    EXPECT_EQ(get(cfg_area::running, "wl.ssid"), "first");
    EXPECT_EQ(get(cfg_area::saved, "wl.ssid"), "<unset>");

    ASSERT_EQ(prod_cfm_commit(), 0);
    EXPECT_EQ(get(cfg_area::saved, "wl.ssid"), "first");
    EXPECT_EQ(get(cfg_area::factory_saved, "VQ_VEK_SN"), "<unset>") << "the factory area has its own commit";

    // This setter and the integer one below write the same running area as prod_cfm_set_val, and
    // one CommitCfm saves both changes.
    ASSERT_EQ(__wrap_SetValue("wl.ssid", "second"), 0);
    ASSERT_EQ(prod_cfm_set_int_val("wl.channel", 6), 0);
    EXPECT_EQ(get(cfg_area::saved, "wl.ssid"), "first") << "not committed yet";
    EXPECT_EQ(get(cfg_area::saved, "wl.channel"), "<unset>");
    ASSERT_EQ(CommitCfm(), 0);
    EXPECT_EQ(get(cfg_area::saved, "wl.ssid"), "second");
    EXPECT_EQ(get(cfg_area::saved, "wl.channel"), "6");

    ASSERT_EQ(ApmibCommitCfm(), 0);
    EXPECT_EQ(get(cfg_area::factory_saved, "VQ_VEK_SN"), "SN-1");
    EXPECT_EQ(get(cfg_area::running, "VQ_VEK_SN"), "<unset>") << "factory keys are not configuration keys";

    ASSERT_EQ(cfms_set_default_cfg("wl.ssid", "factory-ssid"), 0);
    EXPECT_EQ(get(cfg_area::defaults, "wl.ssid"), "factory-ssid");
    EXPECT_EQ(get(cfg_area::running, "wl.ssid"), "second") << "a default does not change the running value";

    auto saved = cfg_admin_list(cfg_area::saved);
    ASSERT_TRUE(saved);
    // The exact list also shows what must not be there: no factory key. The pairs come ordered by
    // key, channel before ssid, although ssid was written first.
    EXPECT_EQ(*saved, (cfg_pairs{{"wl.channel", "6"}, {"wl.ssid", "second"}}));
}

TEST(Cfg, RefusedKeysFailTheirWritesAndLeaveValuesAlone)
{
    // Set before the refusal, so that there is an old value for the failed writes to leave alone.
    ASSERT_TRUE(cfg_admin_set(cfg_area::running, "r.key", "old"));
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::running, "r.key", true));
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::defaults, "d.key", true));
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::factory, "HW_NIC0_ADDR", true));

    EXPECT_LT(prod_cfm_set_val("r.key", "new"), 0);
    EXPECT_LT(__wrap_SetValue("r.key", "new"), 0);
    EXPECT_LT(prod_cfm_set_int_val("r.key", 1), 0);
    EXPECT_EQ(get(cfg_area::running, "r.key"), "old");
    EXPECT_EQ(prod_cfm_set_val("d.key", "running is fine"), 0) << "refused only as a default";
    EXPECT_LT(cfms_set_default_cfg("d.key", "x"), 0);
    // Here 0 is the failure, unlike in the calls above.
    EXPECT_EQ(ApmibSetValue("HW_NIC0_ADDR", "001122334455"), 0);
    EXPECT_EQ(get(cfg_area::factory, "HW_NIC0_ADDR"), "<unset>");

    auto refusals = cfg_admin_refusals();
    ASSERT_TRUE(refusals);
    // Ordered by area name and not in the order in which the refusals were made.
    EXPECT_EQ(*refusals, (cfg_pairs{{"default", "d.key"}, {"factory", "HW_NIC0_ADDR"}, {"running", "r.key"}}));

    // A key refused in the saved area makes the whole commit fail.
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::saved, "d.key", true));
    // d.key got a running value above, so this commit has to save it and fails. r.key is not
    // refused in the saved area, yet it stays unset too: a commit saves everything or nothing.
    EXPECT_LT(CommitCfm(), 0);
    EXPECT_EQ(get(cfg_area::saved, "r.key"), "<unset>") << "nothing was committed";
    ASSERT_TRUE(cfg_admin_refuse(cfg_area::saved, "d.key", false));
    // The failed commit lost nothing: the running values are still there and are saved without
    // being set again.
    EXPECT_EQ(CommitCfm(), 0);
    EXPECT_EQ(get(cfg_area::saved, "r.key"), "old");

    ASSERT_TRUE(cfg_admin_refuse(cfg_area::running, "r.key", false));
    EXPECT_EQ(prod_cfm_set_val("r.key", "new"), 0);
    EXPECT_EQ(get(cfg_area::running, "r.key"), "new");
}

TEST(Cfg, ReadsStayWithinTheBuffer)
{
    ASSERT_EQ(prod_cfm_set_val("long", "abcdefgh"), 0);
    // The guard lies directly behind the buffer, so a write of even one byte too many changes it.
    struct {
        char buf[4];
        char guard[4];
    } s;
    memset(&s, '#', sizeof(s));
    // Four bytes hold "abc" and the terminating zero. A value that is cut still counts as found.
    EXPECT_EQ(GetValue("long", s.buf), 1);
    EXPECT_STREQ(s.buf, "abc");
    EXPECT_EQ(memcmp(s.guard, "####", 4), 0);

    char value[16];
    // Filled first, so that the empty string can only come from the call itself.
    memset(value, 'x', sizeof(value));
    EXPECT_EQ(GetValue("never.set", value), 0);
    EXPECT_STREQ(value, "") << "unset reads as empty";
    // No room, no buffer and no key all give 0, the same answer as an unset key.
    EXPECT_EQ(GetValue_n("long", value, 0), 0);
    EXPECT_EQ(GetValue_n("long", nullptr, 8), 0);
    EXPECT_EQ(GetValue_n(nullptr, value, sizeof(value)), 0);
    EXPECT_STREQ(value, "");

    ASSERT_EQ(ApmibSetValue("VQ_MESH_ID", "mesh-identity"), 1);
    memset(&s, '#', sizeof(s));
    EXPECT_NE(ApmibGetValue("VQ_MESH_ID", s.buf), 0);
    EXPECT_STREQ(s.buf, "mes");
    EXPECT_EQ(memcmp(s.guard, "####", 4), 0);
    // Puts in a known text, because a failed factory read differs from GetValue: the one keeps the
    // buffer, the other empties it.
    snprintf(value, sizeof(value), "%s", "kept");
    EXPECT_EQ(ApmibGetValue("VQ_NOT_SET", value), 0);
    EXPECT_STREQ(value, "kept") << "a failed factory read leaves the buffer alone";

    EXPECT_LT(prod_cfm_set_val(nullptr, "v"), 0);
    EXPECT_LT(prod_cfm_set_val("k", nullptr), 0);
    // An empty key is refused, but an empty value is not: the integer test below stores one.
    EXPECT_LT(prod_cfm_set_val("", "v"), 0);
    EXPECT_EQ(ApmibSetValue(nullptr, "v"), 0);
}

TEST(Cfg, IntegersReadAsAtoiDoesAndZeroWhenUnset)
{
    // Leading blanks and a sign are taken and reading stops at the first character that is no
    // digit: " -7x" gives -7 and "4.9" gives 4. Values beyond the range of int end at its nearest
    // limit.
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"12", 12}, {" -7x", -7}, {"+3", 3}, {"abc", 0}, {"", 0}, {"4.9", 4}, {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    tmp_kv_table_t *tmp = get_tmp_kv_table();
    ASSERT_NE(tmp, nullptr);
    for (const auto &c : cases) {
        ASSERT_EQ(prod_cfm_set_val("n", c.text), 0);
        EXPECT_EQ(prod_cfm_get_int_val("n"), c.expected) << "[" << c.text << "]";
        // The temporary table is filled through the admin side and read by db_get_int_value, so
        // both readers are held to the same table of cases.
        ASSERT_TRUE(cfg_admin_set(cfg_area::tmp, "n", c.text));
        EXPECT_EQ(db_get_int_value(tmp, "n"), c.expected) << "[" << c.text << "]";
    }
    EXPECT_EQ(prod_cfm_get_int_val("unset.int"), 0);
    EXPECT_EQ(db_get_int_value(tmp, "unset.int"), 0);
    EXPECT_EQ(db_get_int_value(nullptr, "n"), 0);
    ASSERT_EQ(prod_cfm_set_int_val("neg", -42), 0);
    EXPECT_EQ(prod_cfm_get_int_val("neg"), -42);
}

TEST(Cfg, OtherProcessesSeeAValueAtOnce)
{
    ASSERT_EQ(prod_cfm_set_val("shared", "parent"), 0);
    char before[32];
    // These reads give the parent the chance to keep the value, and the absence of never.set. A
    // kept copy that missed the child's write would still say "parent" at the end.
    ASSERT_EQ(GetValue("shared", before), 1) << "read (and kept) before the other process writes";
    ASSERT_EQ(GetValue("shared", before), 1);
    ASSERT_EQ(GetValue("never.set", before), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char value[32];
        bool ok = GetValue("shared", value) == 1 && strcmp(value, "parent") == 0 &&
                  prod_cfm_set_val("shared", "child") == 0 && ApmibSetValue("VQ_RF_TSFLAG", "1") == 1;
        // The child reports through its exit status, since a gtest failure recorded in it would
        // not reach the parent. _exit also skips the exit handlers and buffered output inherited
        // from the parent.
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    // Waiting for the child puts its writes before the reads below.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char value[32];
    EXPECT_EQ(GetValue("shared", value), 1);
    EXPECT_STREQ(value, "child");
    EXPECT_NE(ApmibGetValue("VQ_RF_TSFLAG", value), 0);
    EXPECT_STREQ(value, "1");
}

// A writer that dies between its write and its second move of the change counter leaves
// the counter odd: its write is seen, and so is every later one, however it is made.
TEST(Cfg, AWriterThatDiedInTheMiddleLeavesNothingStale)
{
    ASSERT_EQ(prod_cfm_set_val("died", "a"), 0);
    char value[32];
    ASSERT_EQ(GetValue("died", value), 1);
    ASSERT_EQ(GetValue("died", value), 1);

    int fd = open(dev_path("/etc/cfm/cfm.changes").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t counter = 0;
    ASSERT_EQ(pread(fd, &counter, sizeof counter, 0), (ssize_t)sizeof counter);
    // Even means that no write is under way; a writer makes the counter odd before its write and
    // even again after it.
    EXPECT_EQ(counter % 2, 0u) << "no write under way";
    // A failed ASSERT in here leaves only the lambda, not the test.
    auto move_counter = [&] {
        counter++;
        ASSERT_EQ(pwrite(fd, &counter, sizeof counter, 0), (ssize_t)sizeof counter);
    };
    sqlite3 *db = nullptr;
    // A connection of its own goes round the store's calls, so the updates below do not move the
    // counter.
    ASSERT_EQ(sqlite3_open(dev_path("/etc/cfm/cfm.db").c_str(), &db), SQLITE_OK);
    // Waits up to 5 seconds for a lock held elsewhere instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    move_counter(); // the writer's first move, then its write, then it dies
    // Both updates happen under the same odd counter. A reader that only compared it with the last
    // one seen would keep "b" after "c" was written, so an odd counter must not vouch for a kept
    // value.
    for (const char *next : {"b", "c"}) {
        std::string sql = std::string("UPDATE running SET value = '") + next + "' WHERE key = 'died'";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(GetValue("died", value), 1);
        EXPECT_STREQ(value, next);
    }
    sqlite3_close(db);
    // From n + 1 to n + 2, as the dead writer's second move would have done.
    move_counter(); // even again, for the tests after this one
    close(fd);
}

} // namespace
