// Table store: schema and files, every operation, bad input, bound values, and who owns
// results and rows.  Meant to run under AddressSanitizer as well (scripts/test).
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db.h"
#include "platform/db_owner.h"
#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "tests/support/temp_device_root.h"

namespace {

// Positions in kOnlineCols, in the array online::values() builds and in a row's values, so all
// three must keep this order. C_NUM is the column count and thereby the first index out of range,
// which the bad-input test uses.
enum { C_TYPE, C_USER_ID, C_USERNAME, C_MAC, C_IP, C_INTF, C_START, C_LAST_CHECK, C_PPP, C_NUM };

// Each entry gives position, column name, type, a unique flag and the longest text allowed. Only
// "ip" is unique, so rows clash on that column alone. A length of 15 takes 15 characters and
// refuses 16; numbers carry 0 there.
const db_col_t kOnlineCols[C_NUM] = {
    {C_TYPE, "type", DB_COL_STR, 0, 15},           {C_USER_ID, "user id", DB_COL_INT, 0, 0},
    {C_USERNAME, "username", DB_COL_STR, 0, 32},   {C_MAC, "mac", DB_COL_STR, 0, 18},
    {C_IP, "ip", DB_COL_STR, 1, 16},               {C_INTF, "interface", DB_COL_STR, 0, 15},
    {C_START, "start time", DB_COL_STR, 0, 20},    {C_LAST_CHECK, "last check", DB_COL_INT, 0, 0},
    {C_PPP, "ppp notify", DB_COL_INT, 0, 0},
};

// Owns the texts of one row to be written, and holds just the columns the tests vary; values()
// fills in the rest with constants.
struct online {
    std::string type, user, mac, ip;
    int user_id = 0, last_check = 0;

    // The texts are handed over as c_str() pointers into this object, so it must outlive the call
    // that uses them. An expression such as user_at(1).values().data() works as an argument
    // because its temporaries live until the full statement ends.
    std::vector<db_val_t> values() const
    {
        // By position, not by name: a value out of place would land in another column.
        return {db_str(type.c_str()), db_int(user_id), db_str(user.c_str()), db_str(mac.c_str()),
                db_str(ip.c_str()),   db_str("br0"),   db_str("2024-03-05 10:00:00"), db_int(last_check),
                db_int(0)};
    }
};

online user_at(int n)
{
    online u;
    u.type = "Web";
    u.user = "user" + std::to_string(n % 3);
    u.mac = "AA:BB:CC:00:00:" + std::to_string(10 + n);
    u.ip = "192.168.0." + std::to_string(n);
    u.user_id = n % 3;
    u.last_check = 100 * n;
    return u;
}

// Copies the text, so the string stays usable after the row is released. Only for text columns:
// values[col].s means nothing in a number column.
std::string text(const db_row_t *row, int col) { return row->values[col].s; }

// Keeps the order in which the result lists its rows, so that a comparison with a fixed list
// checks the order too.
std::vector<std::string> ips_of(db_result_t *result)
{
    std::vector<std::string> ips;
    for_each_row(result, [&](db_row_t *row) { ips.push_back(text(row, C_IP)); });
    return ips;
}

// A fresh table of the "auth-online" schema for every test.
class DbTest : public ::testing::Test {
protected:
    // The table is named after the running test, so tests sharing /var/mem.db do not see each
    // other's rows. Clearing comes after binding because the table may already hold rows. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override
    {
        name_ = std::string("online-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(db_table_init("/var/mem.db", &tb_, name_.c_str(), kOnlineCols, C_NUM));
        ASSERT_TRUE(tb_.clear(&tb_));
    }

    // Gives the new row's id, which is above 0, or 0 when the store refuses the row.
    int add(const online &u) { return tb_.add(&tb_, u.values().data()); }

    void add_users(int n)
    {
        for (int i = 1; i <= n; i++)
            ASSERT_GT(add(user_at(i)), 0) << i;
    }

    // The handle holds its operations as function pointers, and each takes the handle itself as
    // first argument, hence tb_.count(&tb_).
    db_table_t tb_{};
    std::string name_;
};

// The names of a table's indexes as stored, in name order.
std::vector<std::string> index_names(sqlite3 *db, const char *table)
{
    std::vector<std::string> names;
    // Without captures the lambda converts to the C callback SQLite expects, so the vector travels
    // through the void pointer. Returning 0 lets the query go on; another value would abort it.
    auto collect = [](void *out, int, char **vals, char **) {
        static_cast<std::vector<std::string> *>(out)->push_back(vals[0]);
        return 0;
    };
    // Sorting by name makes the list comparable with a fixed one, whatever order the indexes were
    // made in.
    std::string sql = std::string("SELECT name FROM pragma_index_list('") + table + "') ORDER BY name";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &names, nullptr), SQLITE_OK);
    return names;
}

// Looks at the stored file through a second, plain SQLite connection, so that tables, columns and
// indexes are checked as written and not as the handle reports them.
TEST(DbFiles, NamedDatabasesLiveUnderEtcDbAndOnlySearchedColumnsAreIndexed)
{
    db_table_t tb{};
    ASSERT_TRUE(db_table_init("auth", &tb, "auth-online", kOnlineCols, C_NUM));
    EXPECT_STREQ(tb.name, "auth-online");
    EXPECT_STREQ(tb.db_name, "auth");
    EXPECT_EQ(tb.col_num, C_NUM);
    EXPECT_TRUE(db_table_init("auth", &tb, "auth-online", kOnlineCols, C_NUM)) << "binding again is allowed";

    std::string file = dev_path("/etc/db/auth.db");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;

    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    // Closes the connection also when an ASSERT below leaves the test early.
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
    std::vector<std::string> names;
    auto collect = [](void *out, int, char **vals, char **) {
        static_cast<std::vector<std::string> *>(out)->push_back(vals[0]);
        return 0;
    };
    // The store puts "id" and "refer" ahead of the declared columns; callers never declare them
    // and read them as row->id and row->refer.
    ASSERT_EQ(sqlite3_exec(db.get(), "SELECT name FROM pragma_table_info('auth-online')", collect, &names, nullptr),
              SQLITE_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "refer", "type", "user id", "username", "mac", "ip",
                                               "interface", "start time", "last check", "ppp notify"}));
    // This is the name SQLite itself gives to the index behind a UNIQUE constraint, here the one
    // on "ip".
    const std::vector<std::string> unique_only = {"sqlite_autoindex_auth-online_1"};
    EXPECT_EQ(index_names(db.get(), "auth-online"), unique_only) << "the unique column's index only";

    // Rewrites and look-ups by row id or by a caller's text make no index; a look-up by
    // value makes that column's, once.
    int id = tb.add(&tb, user_at(1).values().data());
    ASSERT_GT(id, 0);
    EXPECT_TRUE(tb.set_col(&tb, id, C_LAST_CHECK, db_int(5)));
    EXPECT_TRUE(tb.update(&tb, "`start time` = 'x'", "`last check` = 5"));
    EXPECT_EQ(index_names(db.get(), "auth-online"), unique_only);
    row_ptr found(tb.find(&tb, C_MAC, db_str(user_at(1).mac.c_str())));
    EXPECT_TRUE(found);
    EXPECT_EQ(tb.count_by(&tb, C_USER_ID, db_int(1)), 1);
    EXPECT_EQ(tb.count_by(&tb, C_USER_ID, db_int(1)), 1);
    // A look-up by "ip" adds nothing to the list below, since the unique column already has its
    // index. The repeated count on "user id" above likewise leaves a single one.
    EXPECT_TRUE(tb.find(&tb, C_IP, db_str("10.9.9.9")) == nullptr);
    EXPECT_EQ(index_names(db.get(), "auth-online"),
              (std::vector<std::string>{"auth-online.mac", "auth-online.user id", "sqlite_autoindex_auth-online_1"}));

    // Inside a lock no index is made (a rollback would drop it unnoticed); the next
    // look-up outside makes it.
    ASSERT_TRUE(tb.lock(&tb));
    // The count must be right without an index too. The list then still has three names, and grows
    // to four only with the same look-up after the rollback.
    EXPECT_EQ(tb.count_by(&tb, C_USERNAME, db_str("user1")), 1);
    ASSERT_TRUE(tb.rollback(&tb));
    EXPECT_EQ(index_names(db.get(), "auth-online").size(), 3u);
    EXPECT_EQ(tb.count_by(&tb, C_USERNAME, db_str("user1")), 1);
    EXPECT_EQ(index_names(db.get(), "auth-online").size(), 4u);
    EXPECT_TRUE(tb.clear(&tb));

    char *err = nullptr;
    EXPECT_NE(sqlite3_exec(db.get(),
                           "INSERT INTO \"auth-online\" (\"ip\") VALUES ('1.1.1.1');"
                           "INSERT INTO \"auth-online\" (\"ip\") VALUES ('1.1.1.1')",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << "ip is unique";
    // sqlite3_exec allocates the message, so it has to go back through sqlite3_free, which also
    // accepts null.
    sqlite3_free(err);

    // A name starting with a slash is taken as a path, while a bare one such as "auth" becomes
    // /etc/db/auth.db. The same table name may be used in both databases.
    db_table_t mem{};
    ASSERT_TRUE(db_table_init("/var/mem.db", &mem, "auth-online", kOnlineCols, C_NUM));
    EXPECT_EQ(stat(dev_path("/var/mem.db").c_str(), &st), 0);
}

// The stores hold passwords, keys and codes: the database and its WAL and shared-memory
// files are the user's alone, also where an older run left them readable by others.
TEST(DbFiles, StoreFilesAreTheUsersAlone)
{
    const std::string old_file = dev_path("/etc/db/client.db");
    // The file is there before the store opens it, empty and readable by all. SQLite takes an
    // empty file as an empty database, so binding works and only the mode has to change.
    ASSERT_TRUE(host::write_file_atomic(old_file, "", 0644));
    for (const char *name : {"default", "client"}) {
        db_table_t tb{};
        ASSERT_TRUE(db_table_init(name, &tb, "auth-online", kOnlineCols, C_NUM)) << name;
        const db_val_t row[C_NUM] = {db_str("Web"), db_int(1), db_str("u"), db_str("AA:BB:CC:DD:EE:01"),
                                     db_str("10.0.0.1"), db_str("br0"), db_str(""), db_int(0), db_int(0)};
        ASSERT_GT(tb.add(&tb, row), 0) << name; // a write makes the WAL
        // SQLite keeps the -wal and -shm files beside a database in WAL mode while it is open, so
        // they are checked straight after the write.
        for (const char *suffix : {"", "-wal", "-shm"}) {
            std::string file = dev_path(("/etc/db/" + std::string(name) + ".db" + suffix).c_str());
            struct stat st;
            ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
            // The mask drops the file type and keeps all permission bits, including setuid, setgid
            // and sticky, so the match is exact.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        }
    }
}

// What a store user does in a process of its own, as the user `uid`: its exit status
// (-1 when it did not end by itself) and what it wrote to standard error.
struct child_run {
    int status;
    std::string log;
};
// Forks, switches the child to `uid` and runs the body there, with standard error going into a
// pipe. The body's return value becomes the exit status, so it must fit 0 to 255; 100 is taken for
// a failed switch of user. The process that runs the tests keeps its own user throughout.
child_run as_user(uid_t uid, const std::function<int()> &body)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, "no pipe"};
    // When fork fails, the code below still ends well: with the write end closed the read meets
    // end of file at once, and the status stays -1.
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], STDERR_FILENO);
        // The group goes first, because a process that has given up root may no longer change its
        // group.
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(100);
        // _exit skips the exit handlers and static destructors copied from the test process, which
        // would otherwise run a second time in the child.
        _exit(body());
    }
    // The parent must close its own write end, or the read loop would never see end of file.
    close(out[1]);
    child_run run{-1, ""};
    char buf[512];
    // Reads to the end before waiting. The other way round, a child writing more than the pipe
    // holds would block while the parent waits for it to exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        run.log.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

// The number of rows of the store "shared" (as `tb` sees it), or 99 when it cannot be
// opened.
int rows_of_shared_store()
{
    db_table_t tb{};
    if (!db_table_init("shared", &tb, "auth-online", kOnlineCols, C_NUM))
        return 99;
    return tb.count(&tb);
}

// Other processes of the device use the stores too: a store of another user is opened as
// it is (by root), or refused with the reason; it is never removed or emptied.
TEST(DbFiles, AStoreOfAnotherUserIsOpenedAsItIsOrRefusedNeverRemoved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a store to another user needs root";
    ASSERT_EQ(chmod(test_root::device_root().c_str(), 0755), 0); // others may look inside
    const uid_t owner = 65534, stranger = 65533;
    const std::string file = dev_path("/etc/db/shared.db");
    // The store is made in a child so that the test process never has it open; an SQLite
    // connection must not be carried across a fork. Status 1 means binding failed, 2 that the row
    // was refused.
    ASSERT_EQ(as_user(0,
                      [] {
                          db_table_t tb{};
                          if (!db_table_init("shared", &tb, "auth-online", kOnlineCols, C_NUM))
                              return 1;
                          const db_val_t row[C_NUM] = {db_str("Web"),   db_int(1), db_str("u"),
                                                       db_str("AA:BB:CC:DD:EE:01"), db_str("10.0.0.1"),
                                                       db_str("br0"),   db_str(""), db_int(0), db_int(0)};
                          return tb.add(&tb, row) > 0 ? 0 : 2;
                      })
                  .status,
              0);
    // The -wal and -shm files may or may not be left by the child, hence the access check. Those
    // that exist change owner with the database, as a root-owned one with mode 600 would shut out
    // the new owner.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::string path = file + suffix;
        if (access(path.c_str(), F_OK) == 0) {
            ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
        }
    }

    // Root opens first, so the checks after it also show that root's visit neither replaced the
    // file nor took it over.
    child_run root = as_user(0, rows_of_shared_store);
    EXPECT_EQ(root.status, 1) << root.log;
    child_run refused = as_user(stranger, rows_of_shared_store);
    EXPECT_EQ(refused.status, 99) << refused.log;
    EXPECT_NE(refused.log.find("cannot open " + file + ": it belongs to user 65534 (mode 600), this process runs "
                                                       "as user 65533: Permission denied"),
              std::string::npos)
        << refused.log;
    // A store removed and made again by root would belong to user 0, which the owner check would
    // show.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "its mode is left alone";
    EXPECT_EQ(as_user(owner, rows_of_shared_store).status, 1) << "its owner still has the row";
}

// Runs a table of bindings, each wrong in one way, and then calls the handle all the same: a
// caller who ignores the result must get failure values, not a call through a null pointer.
TEST(DbFiles, BadBindingsFailAndLeaveAHandleThatAnswersFailure)
{
    // "id" is taken by the store's own row id column.
    const db_col_t id_col[] = {{0, "id", DB_COL_INT, 0, 0}};
    // SQLite compares column names without regard to case, so "mac" and "MAC" are one column.
    const db_col_t twice[] = {{0, "mac", DB_COL_STR, 0, 18}, {1, "MAC", DB_COL_STR, 0, 18}};
    const db_col_t unnamed[] = {{0, nullptr, DB_COL_INT, 0, 0}};
    db_col_t bad_type[] = {{0, "x", DB_COL_INT, 0, 0}};
    const int nine = 9; // as a C caller could hand in
    // The bytes are copied because C++ does not allow every integer to be cast to an enum whose
    // values do not cover it.
    memcpy(&bad_type[0].type, &nine, sizeof(nine));
    const struct {
        const char *what, *db, *table;
        const db_col_t *cols;
        int col_num;
    } cases[] = {
        {"no database name", nullptr, "t", kOnlineCols, C_NUM},
        {"no table name", "default", nullptr, kOnlineCols, C_NUM},
        {"empty table name", "default", "", kOnlineCols, C_NUM},
        {"no columns", "default", "t", nullptr, 0},
        {"too many columns", "default", "t", kOnlineCols, DB_MAX_COLS + 1},
        {"reserved column name", "default", "t", id_col, 1},
        {"same column twice", "default", "t", twice, 2},
        {"column without name", "default", "t", unnamed, 1},
        {"unknown column type", "default", "t", bad_type, 1},
        {"name leaving /etc/db", "../x", "t", kOnlineCols, C_NUM},
        {"path leaving the root", "/var/../../x.db", "t", kOnlineCols, C_NUM},
    };
    for (const auto &c : cases) {
        db_table_t tb{};
        EXPECT_FALSE(db_table_init(c.db, &tb, c.table, c.cols, c.col_num)) << c.what;
        EXPECT_FALSE(tb.inited) << c.what;
        // Has to be an ASSERT, since the next lines call through the handle's pointers.
        ASSERT_NE(tb.add, nullptr) << c.what;
        db_val_t vals[C_NUM] = {};
        EXPECT_FALSE(tb.add(&tb, vals)) << c.what;
        EXPECT_EQ(tb.find(&tb, 0, db_int(1)), nullptr) << c.what;
        EXPECT_EQ(tb.count(&tb), -1) << c.what;
        EXPECT_FALSE(tb.lock(&tb)) << c.what;
    }
    EXPECT_FALSE(db_table_init("default", nullptr, "t", kOnlineCols, C_NUM));
}

// Uses two rows whose values all follow from user_at: number 2 has the mac ending in 12 and last
// check 200, so look-ups by text and by number must lead to the same row. A look-up without a
// match gives null.
TEST_F(DbTest, AddGetFindCountAndDelete)
{
    int id = add(user_at(1));
    ASSERT_GT(id, 0);
    ASSERT_GT(add(user_at(2)), id);

    row_ptr row(tb_.get(&tb_, id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, id);
    EXPECT_EQ(row->col_num, C_NUM);
    EXPECT_EQ(text(row.get(), C_TYPE), "Web");
    EXPECT_EQ(row->values[C_USER_ID].i, 1);
    EXPECT_EQ(text(row.get(), C_IP), "192.168.0.1");
    EXPECT_EQ(text(row.get(), C_START), "2024-03-05 10:00:00");
    EXPECT_EQ(row->values[C_LAST_CHECK].i, 100);
    EXPECT_EQ(tb_.get(&tb_, id + 100), nullptr);

    row_ptr found(tb_.find(&tb_, C_IP, db_str("192.168.0.2")));
    ASSERT_TRUE(found);
    EXPECT_EQ(text(found.get(), C_MAC), "AA:BB:CC:00:00:12");
    EXPECT_EQ(tb_.find(&tb_, C_IP, db_str("192.168.0.99")), nullptr);
    row_ptr by_int(tb_.find(&tb_, C_LAST_CHECK, db_int(200)));
    ASSERT_TRUE(by_int);
    EXPECT_EQ(text(by_int.get(), C_IP), "192.168.0.2");

    EXPECT_EQ(add(user_at(1)), 0) << "a second row with the same unique ip is refused";
    EXPECT_EQ(tb_.count(&tb_), 2);
    EXPECT_EQ(tb_.count_by(&tb_, C_TYPE, db_str("Web")), 2);
    EXPECT_EQ(tb_.count_by(&tb_, C_TYPE, db_str("web")), 0) << "texts compare exactly";
}

// Sets the ways of handling a clash on "ip" side by side: replace swaps the row, ignore keeps the
// old one, and a batch is refused as a whole.
TEST_F(DbTest, UniqueRowsReplaceOrIgnoreAndBatchesAreAllOrNothing)
{
    add_users(3);
    online moved = user_at(2);
    moved.mac = "AA:BB:CC:DD:EE:FF";
    EXPECT_GT(tb_.add_or_replace(&tb_, moved.values().data()), 0);
    EXPECT_EQ(tb_.count(&tb_), 3);
    row_ptr row(tb_.find(&tb_, C_IP, db_str("192.168.0.2")));
    ASSERT_TRUE(row);
    EXPECT_EQ(text(row.get(), C_MAC), "AA:BB:CC:DD:EE:FF");

    online other = user_at(3);
    other.mac = "00:00:00:00:00:00";
    // True although nothing is written: ignoring a clash counts as success, and the mac ending in
    // 13 stays.
    EXPECT_TRUE(tb_.add_or_ignore(&tb_, other.values().data()));
    row_ptr kept(tb_.find(&tb_, C_IP, db_str("192.168.0.3")));
    EXPECT_EQ(text(kept.get(), C_MAC), "AA:BB:CC:00:00:13");
    EXPECT_TRUE(tb_.add_or_ignore(&tb_, user_at(4).values().data()));
    EXPECT_EQ(tb_.count(&tb_), 4);

    const online users[] = {user_at(10), user_at(11), user_at(1)}; // 1 is there: nothing may stay
    // One flat array, C_NUM values per row, rows one after the other; add_multi takes the number
    // of rows, not of values. The texts point into `users`, which therefore has to stay in scope
    // for both calls.
    std::vector<db_val_t> batch;
    for (const online &u : users) {
        auto v = u.values();
        batch.insert(batch.end(), v.begin(), v.end());
    }
    // Rows 10 and 11 would fit, but 1 clashes, so the count stays 4. The first two alone then
    // bring it to 6, and a batch of none succeeds.
    EXPECT_FALSE(tb_.add_multi(&tb_, batch.data(), 3));
    EXPECT_EQ(tb_.count(&tb_), 4);
    EXPECT_TRUE(tb_.add_multi(&tb_, batch.data(), 2));
    EXPECT_EQ(tb_.count(&tb_), 6);
    EXPECT_TRUE(tb_.add_multi(&tb_, batch.data(), 0));
}

// Each step works on what the steps before it left, so the counts hold only in this order. Of six
// rows, number 1 becomes 50 and number 2 becomes 60, which leaves 50, 60, 3, 4, 5 and 6.
TEST_F(DbTest, RewritesByIdByValueAndByText)
{
    add_users(6);
    row_ptr first(tb_.find(&tb_, C_IP, db_str("192.168.0.1")));
    ASSERT_TRUE(first);
    int id = first->id;

    EXPECT_TRUE(tb_.set_col(&tb_, id, C_USERNAME, db_str("alice")));
    EXPECT_TRUE(tb_.set_col(&tb_, id, C_LAST_CHECK, db_int(-5)));
    row_ptr row(tb_.get(&tb_, id));
    EXPECT_EQ(text(row.get(), C_USERNAME), "alice");
    EXPECT_EQ(row->values[C_LAST_CHECK].i, -5);
    EXPECT_FALSE(tb_.set_col(&tb_, id + 1000, C_USERNAME, db_str("bob"))) << "no such row";

    online whole = user_at(50);
    EXPECT_TRUE(tb_.set(&tb_, id, whole.values().data()));
    row.reset(tb_.get(&tb_, id));
    EXPECT_EQ(text(row.get(), C_IP), "192.168.0.50");
    EXPECT_FALSE(tb_.set(&tb_, id + 1000, whole.values().data()));

    row->values[C_LAST_CHECK] = db_int(77);
    row->values[C_INTF] = db_str("br1");
    // Takes the row's own id to find the stored row, so a row that was read, changed in memory and
    // handed back is written over itself.
    EXPECT_TRUE(tb_.update_row(&tb_, row.get()));
    row_ptr again(tb_.get(&tb_, id));
    EXPECT_EQ(again->values[C_LAST_CHECK].i, 77);
    EXPECT_EQ(text(again.get(), C_INTF), "br1");

    online by = user_at(60);
    EXPECT_TRUE(tb_.set_by(&tb_, C_IP, db_str("192.168.0.2"), by.values().data()));
    EXPECT_TRUE(tb_.find(&tb_, C_IP, db_str("192.168.0.2")) == nullptr);
    row_ptr sixty(tb_.find(&tb_, C_IP, db_str("192.168.0.60")));
    EXPECT_TRUE(sixty);

    // user ids are n % 3: rows 3 and 6 have 0
    EXPECT_EQ(tb_.count_by(&tb_, C_USER_ID, db_int(0)), 3) << "rows 3, 6 and 60";
    EXPECT_TRUE(tb_.update(&tb_, "`last check` = 999", "`user id` = 0"));
    EXPECT_EQ(tb_.count_by(&tb_, C_LAST_CHECK, db_int(999)), 3);
    EXPECT_TRUE(tb_.update(&tb_, "`ppp notify` = 1", nullptr)) << "no WHERE: every row";
    EXPECT_EQ(tb_.count_by(&tb_, C_PPP, db_int(1)), 6);

    // Takes away 3, 6 and 60 and leaves 50, 4 and 5. The next deletions remove 4 and then 50,
    // which is the row behind `id`, so number 5 is the last one.
    EXPECT_TRUE(tb_.del_by(&tb_, C_USER_ID, db_int(0)));
    EXPECT_EQ(tb_.count(&tb_), 3);
    EXPECT_TRUE(tb_.del_by(&tb_, C_USER_ID, db_int(42))) << "no match is not an error";
    EXPECT_TRUE(tb_.delete_where(&tb_, "`ip` = '192.168.0.4'"));
    EXPECT_EQ(tb_.count(&tb_), 2);
    EXPECT_TRUE(tb_.del(&tb_, id));
    EXPECT_FALSE(tb_.del(&tb_, id)) << "already gone";
    EXPECT_EQ(tb_.count(&tb_), 1);
    EXPECT_TRUE(tb_.clear(&tb_));
    EXPECT_EQ(tb_.count(&tb_), 0);
}

// With seven users, id 1 belongs to numbers 1, 4 and 7. The test then follows ownership: a result
// frees its rows, except for one taken out of it.
TEST_F(DbTest, ResultsListRowsInOrderAndKeptRowsOutliveTheResult)
{
    add_users(7);
    result_ptr result;
    ASSERT_TRUE(tb_.find_all(&tb_, C_USER_ID, db_int(1), result.get()));
    EXPECT_TRUE(result->inited);
    EXPECT_EQ(result->row_num, 3);
    EXPECT_EQ(result->col_num, C_NUM);
    EXPECT_STREQ(result->col_names[C_USER_ID], "user id");
    EXPECT_STREQ(result->col_names[C_PPP], "ppp notify");
    EXPECT_EQ(ips_of(result.get()), (std::vector<std::string>{"192.168.0.1", "192.168.0.4", "192.168.0.7"}));

    row_ptr kept;
    for_each_row(result.get(), [&](db_row_t *row) {
        // The row is taken out while the loop stands on it, so the iteration must already know the
        // next row. From here `kept` owns it and the result counts one less.
        if (text(row, C_IP) == "192.168.0.4")
            kept = db_take_row(result.get(), row);
    });
    EXPECT_EQ(result->row_num, 2);
    // Releasing the result before reading `kept` is the point: a row still tied to the result's
    // memory would show up under AddressSanitizer.
    result.reset();
    ASSERT_TRUE(kept);
    EXPECT_EQ(text(kept.get(), C_MAC), "AA:BB:CC:00:00:14") << "a kept row is its own allocation";

    result_ptr none;
    EXPECT_TRUE(tb_.find_all(&tb_, C_USERNAME, db_str("nobody"), none.get())) << "the query ran";
    EXPECT_TRUE(db_result_empty(none.get()));
    EXPECT_EQ(none->row_num, 0);

    result_ptr all;
    ASSERT_TRUE(tb_.all(&tb_, all.get()));
    EXPECT_EQ(all->row_num, 7);
    ASSERT_TRUE(tb_.all(&tb_, all.get())) << "a filled result handed in again is released first";
    EXPECT_EQ(all->row_num, 7);

    result_ptr selected;
    // Numbers 3 to 7 have a last check of 300 or more; 4 and 7 have user id 1 and drop out.
    ASSERT_TRUE(tb_.select(&tb_, "`last check` >= 300 AND `user id` <> 1", 0, 0, 0, selected.get()));
    EXPECT_EQ(ips_of(selected.get()), (std::vector<std::string>{"192.168.0.3", "192.168.0.5", "192.168.0.6"}));
}

// The statements of callers' texts are kept and used again: each use sees the table as
// it is then, also after more texts than are kept went through, and after another
// connection changed the schema.
TEST_F(DbTest, CallersTextsUsedAgainSeeTheTableAsItIsNow)
{
    // Every call uses a result of its own, so no rows are carried over from one query to the next.
    auto selected = [&](const std::string &where) {
        result_ptr result;
        EXPECT_TRUE(tb_.select(&tb_, where.c_str(), 0, 0, 0, result.get())) << where;
        return result->row_num;
    };
    const int texts = 40; // more than a table keeps
    for (int round = 1; round <= 3; round++) {
        add(user_at(round));
        for (int t = 0; t < texts; t++) {
            // "ppp notify" is 0 in all rows and t + 1 is at least 1, so the condition holds for
            // each row. The number is there only to make 40 different texts, and the count must
            // equal the round, as each round adds one row.
            std::string where = "`last check` >= 0 AND `ppp notify` <> " + std::to_string(t + 1);
            ASSERT_EQ(selected(where), round) << where;
            ASSERT_TRUE(tb_.update(&tb_, ("`refer` = " + std::to_string(t)).c_str(), "`user id` >= 0"));
        }
        // The last update of a round sets 39, so all rows must carry it. A kept update that missed
        // the newest row would give one less.
        EXPECT_EQ(selected("`refer` = " + std::to_string(texts - 1)), round);
    }
    EXPECT_TRUE(tb_.delete_where(&tb_, "`user id` = 1"));
    EXPECT_EQ(selected("`last check` >= 0 AND `ppp notify` <> 1"), 2);

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(dev_path("/var/mem.db").c_str(), &other), SQLITE_OK);
    std::string index = "CREATE INDEX \"by-start\" ON \"" + name_ + "\" (\"start time\")";
    // Any change of the schema makes SQLite's prepared statements outdated, and doing it from
    // another connection means the store gets no word of it through its own handle.
    EXPECT_EQ(sqlite3_exec(other, index.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(selected("`last check` >= 0 AND `ppp notify` <> 1"), 2) << "the kept statement is made anew";
    // No row matches any more, since the same text deleted it above; it must still run and succeed
    // after the schema change. The next deletion leaves the user with id 0.
    EXPECT_TRUE(tb_.delete_where(&tb_, "`user id` = 1"));
    EXPECT_TRUE(tb_.delete_where(&tb_, "`user id` = 2"));
    EXPECT_EQ(selected("`last check` >= 0 AND `ppp notify` <> 1"), 1);
}

// A caller's text goes into the statement as SQL, so it must parse as a single expression. The
// table name is spelled out in the texts and has to match this test's name: after a renaming, the
// DELETE would no longer point at the table in use.
TEST_F(DbTest, SqlTextsAreOneExpressionOnly)
{
    add_users(3);
    const char *bad[] = {
        "1; DELETE FROM \"online-SqlTextsAreOneExpressionOnly\"",
        "`no such column` = 1",
        "(",
    };
    for (const char *where : bad) {
        result_ptr result;
        EXPECT_FALSE(tb_.select(&tb_, where, 0, 0, 0, result.get())) << where;
        EXPECT_FALSE(result->inited) << "nothing to release after a failure: " << where;
        EXPECT_FALSE(tb_.delete_where(&tb_, where)) << where;
        EXPECT_FALSE(tb_.update(&tb_, "`ppp notify` = 5", where)) << where;
    }
    EXPECT_FALSE(tb_.update(&tb_, "`ppp notify` = 5; DELETE FROM \"online-SqlTextsAreOneExpressionOnly\"", nullptr));
    EXPECT_FALSE(tb_.select(&tb_, nullptr, 0, 0, 0, result_ptr().get()));
    EXPECT_FALSE(tb_.update(&tb_, nullptr, nullptr));
    EXPECT_FALSE(tb_.delete_where(&tb_, nullptr)) << "emptying a table takes clear";
    // Three rows left and no 5 anywhere: neither a second statement nor a part of a refused one
    // has run.
    EXPECT_EQ(tb_.count(&tb_), 3);
    EXPECT_EQ(tb_.count_by(&tb_, C_PPP, db_int(5)), 0);
}

// Keeps a copy of row 1 from before the bad calls and compares it field by field afterwards, so a
// call that fails but has already written something is noticed.
TEST_F(DbTest, BadInputFailsWithoutTouchingRows)
{
    add_users(2);
    row_ptr before(tb_.find(&tb_, C_IP, db_str("192.168.0.1")));
    ASSERT_TRUE(before);
    int id = before->id;
    // Number 9 is not in the table, so a refusal below comes from the bad value and not from a
    // clash on "ip".
    online u = user_at(9);
    auto good = u.values();
    std::string sixteen(16, 'x'); // "type" holds 15
    std::vector<db_val_t> too_long = good;
    too_long[C_TYPE] = db_str(sixteen.c_str());
    std::vector<db_val_t> null_text = good;
    null_text[C_MAC] = db_str(nullptr);

    EXPECT_FALSE(tb_.add(&tb_, too_long.data()));
    EXPECT_FALSE(tb_.add(&tb_, null_text.data()));
    EXPECT_FALSE(tb_.add(&tb_, nullptr));
    EXPECT_FALSE(tb_.add_or_replace(&tb_, too_long.data()));
    EXPECT_FALSE(tb_.set(&tb_, id, too_long.data()));
    EXPECT_FALSE(tb_.set(&tb_, id, nullptr));
    EXPECT_FALSE(tb_.set_by(&tb_, C_IP, db_str("192.168.0.1"), null_text.data()));
    EXPECT_FALSE(tb_.update_row(&tb_, nullptr));
    // One below the range, the first above it, the limit for any table and a very large number.
    // C_NUM catches a check that is off by one, and the other arguments are valid, so only the
    // column can be at fault.
    for (int col : {-1, (int)C_NUM, DB_MAX_COLS, 1 << 30}) {
        EXPECT_FALSE(tb_.set_col(&tb_, id, col, db_int(1))) << col;
        EXPECT_EQ(tb_.find(&tb_, col, db_int(1)), nullptr) << col;
        EXPECT_EQ(tb_.count_by(&tb_, col, db_int(1)), -1) << col;
        EXPECT_FALSE(tb_.del_by(&tb_, col, db_int(1))) << col;
        result_ptr result;
        EXPECT_FALSE(tb_.find_all(&tb_, col, db_int(1), result.get())) << col;
        EXPECT_FALSE(tb_.set_by(&tb_, col, db_int(1), good.data())) << col;
    }
    EXPECT_FALSE(tb_.set_col(&tb_, id, C_TYPE, db_str(sixteen.c_str())));
    EXPECT_FALSE(tb_.set_col(&tb_, id, C_TYPE, db_str(nullptr)));
    EXPECT_EQ(tb_.find(&tb_, C_TYPE, db_str(nullptr)), nullptr);
    // A text too long for the column gives -1, an error, and not 0 for "no match".
    EXPECT_EQ(tb_.count_by(&tb_, C_TYPE, db_str(sixteen.c_str())), -1);
    EXPECT_FALSE(tb_.find_all(&tb_, C_IP, db_str("192.168.0.1"), nullptr));
    EXPECT_FALSE(tb_.all(&tb_, nullptr));
    // Only the handle argument is null here; the function pointer still comes from the valid tb_.
    EXPECT_FALSE(tb_.add(nullptr, good.data()));
    EXPECT_EQ(tb_.get(nullptr, id), nullptr);
    EXPECT_FALSE(tb_.lock(nullptr));

    row_ptr after(tb_.get(&tb_, id));
    ASSERT_TRUE(after);
    for (int c = 0; c < C_NUM; c++) {
        // Texts are compared by content, as the two rows hold separate pointers.
        if (kOnlineCols[c].type == DB_COL_STR)
            EXPECT_EQ(text(after.get(), c), text(before.get(), c)) << c;
        else
            EXPECT_EQ(after->values[c].i, before->values[c].i) << c;
    }
    EXPECT_EQ(tb_.count(&tb_), 2);

    std::string fifteen(15, 'y');
    EXPECT_TRUE(tb_.set_col(&tb_, id, C_TYPE, db_str(fifteen.c_str()))) << "exactly the column's length fits";
}

// Values with quotes, comment marks and semicolons must come back unchanged and match just
// themselves. The empty text belongs to the list as well: it is a valid value, unlike a null
// pointer.
TEST_F(DbTest, ValuesAreBoundNeverSpliced)
{
    const char *hostile[] = {
        "O'Brien",
        "a\"b",
        "x'); DROP TABLE x; --",
        "-- comment",
        ";;",
        "` OR 1=1 --",
        "",
    };
    int n = 1;
    for (const char *v : hostile) {
        // A new number for each value gives a new ip, so no row is refused for the unique column.
        online u = user_at(n++);
        u.user = v;
        // Cut to the column's 15 characters; the DROP TABLE text has 21, which fits "username" but
        // not "type".
        u.type = std::string(v).substr(0, 15);
        ASSERT_GT(add(u), 0) << v;
    }
    for (const char *v : hostile) {
        row_ptr row(tb_.find(&tb_, C_USERNAME, db_str(v)));
        ASSERT_TRUE(row) << v;
        EXPECT_EQ(text(row.get(), C_USERNAME), v);
        EXPECT_EQ(tb_.count_by(&tb_, C_USERNAME, db_str(v)), 1) << v;
    }
    row_ptr row(tb_.find(&tb_, C_USERNAME, db_str("O'Brien")));
    ASSERT_TRUE(row);
    EXPECT_TRUE(tb_.set_col(&tb_, row->id, C_MAC, db_str("'; DROP x;--")));
    row_ptr changed(tb_.get(&tb_, row->id));
    EXPECT_EQ(text(changed.get(), C_MAC), "'; DROP x;--");
    // Pasted into the statement, this text would make the condition true for all rows and empty
    // the table. As a bound value it matches no user name, so the call succeeds and the count
    // stays.
    EXPECT_TRUE(tb_.del_by(&tb_, C_USERNAME, db_str("' OR '1'='1")));
    EXPECT_EQ(tb_.count(&tb_), (int)(sizeof(hostile) / sizeof(hostile[0])));
}

// A row that was read is a snapshot, so each check reads it again with get; `row` serves only for
// its id. The count goes 1, 2, 1, then 0, and one more decrease succeeds but leaves 0.
TEST_F(DbTest, ReferCountsLiveInAHiddenColumn)
{
    add_users(1);
    row_ptr row(tb_.find(&tb_, C_IP, db_str("192.168.0.1")));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->refer, 0);
    EXPECT_TRUE(tb_.inc_refer(&tb_, row->id));
    EXPECT_TRUE(tb_.inc_refer(&tb_, row->id));
    EXPECT_TRUE(tb_.dec_refer(&tb_, row->id));
    EXPECT_EQ(row_ptr(tb_.get(&tb_, row->id))->refer, 1);
    EXPECT_TRUE(tb_.dec_refer(&tb_, row->id));
    EXPECT_TRUE(tb_.dec_refer(&tb_, row->id));
    EXPECT_EQ(row_ptr(tb_.get(&tb_, row->id))->refer, 0) << "never below 0";
    EXPECT_TRUE(tb_.inc_refer(&tb_, row->id));
    EXPECT_TRUE(tb_.clr_refer(&tb_, row->id));
    EXPECT_EQ(row_ptr(tb_.get(&tb_, row->id))->refer, 0);
    // The table has a single row, so the next id does not exist and all three calls must report
    // it.
    EXPECT_FALSE(tb_.inc_refer(&tb_, row->id + 1));
    EXPECT_FALSE(tb_.dec_refer(&tb_, row->id + 1));
    EXPECT_FALSE(tb_.clr_refer(&tb_, row->id + 1));
}

TEST(DbTypes, EveryColumnTypeRoundTrips)
{
    const db_col_t cols[] = {
        {0, "i", DB_COL_INT, 0, 0},   {1, "l", DB_COL_BIGINT, 0, 0}, {2, "f", DB_COL_FLOAT, 0, 0},
        {3, "d", DB_COL_DOUBLE, 0, 0}, {4, "s", DB_COL_STR, 1, 0},
    };
    db_table_t tb{};
    ASSERT_TRUE(db_table_init("default", &tb, "types", cols, 5));
    db_val_t v[5];
    memset(v, 0, sizeof(v));
    // The smallest int, written as a subtraction because 2147483648 does not fit an int literal.
    v[0].i = -2147483647 - 1;
    // 2 to the power of 53 plus 1, which a double cannot hold: a store passing it through floating
    // point would give back a neighbour.
    v[1].l = 9007199254740993LL;
    // 1.5 and -0.125 are exact in binary, so the checks may compare for equality.
    v[2].f = 1.5f;
    v[3].d = -0.125;
    std::string long_text(5000, 'z'); // length 0: no limit
    v[4].s = long_text.c_str();
    int id = tb.add(&tb, v);
    ASSERT_GT(id, 0);
    row_ptr row(tb.get(&tb, id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->values[0].i, v[0].i);
    EXPECT_EQ(row->values[1].l, v[1].l);
    EXPECT_EQ(row->values[2].f, 1.5f);
    EXPECT_EQ(row->values[3].d, -0.125);
    EXPECT_EQ(std::string(row->values[4].s), long_text);
    EXPECT_EQ(tb.count_by(&tb, 1, v[1]), 1);
}

// A lock is also a transaction, counted per thread: only the outermost unlock ends it. First one
// thread nests and rolls back, then a second thread tries to get in.
TEST_F(DbTest, LockIsReentrantRollbackDiscardsAndOtherThreadsWait)
{
    add_users(1);
    EXPECT_FALSE(tb_.unlock(&tb_)) << "not locked";
    EXPECT_FALSE(tb_.rollback(&tb_)) << "not locked";

    ASSERT_TRUE(tb_.lock(&tb_));
    ASSERT_TRUE(tb_.lock(&tb_));
    EXPECT_GT(add(user_at(2)), 0);
    // Ends the inner lock only. Number 3 is still added inside the outer one, so the rollback
    // drops both 2 and 3 and leaves 1.
    EXPECT_TRUE(tb_.unlock(&tb_));
    EXPECT_GT(add(user_at(3)), 0);
    EXPECT_TRUE(tb_.rollback(&tb_)) << "discards everything since the outer lock";
    EXPECT_EQ(tb_.count(&tb_), 1);
    EXPECT_FALSE(tb_.unlock(&tb_)) << "rollback released the lock";

    ASSERT_TRUE(tb_.lock(&tb_));
    std::atomic<bool> added{false};
    // No ASSERT may stand between here and join: leaving the test with the thread still joinable
    // would end the whole program.
    std::thread other([&] {
        EXPECT_FALSE(tb_.unlock(&tb_)) << "another thread's lock";
        EXPECT_GT(add(user_at(4)), 0);
        added = true;
    });
    // Gives the other thread time to reach its add. On a slow machine the check below may prove
    // less, but it cannot fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(added) << "the other thread waits for the lock";
    EXPECT_GT(add(user_at(5)), 0);
    EXPECT_TRUE(tb_.unlock(&tb_));
    other.join();
    EXPECT_TRUE(added);
    // Rows 1, 5 and 4: the holder's row and, after the unlock, the one that waited.
    EXPECT_EQ(tb_.count(&tb_), 3);
}

} // namespace
