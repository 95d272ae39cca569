// Table store against plain SQLite: every operation on a 10,000-row table of the
// "auth-online" schema, beside the same statement prepared and run directly on a
// connection of its own, in the same run (five interleaved rounds each).  Prints the
// ratios ours / direct of the medians and minimums at the end; the aim is at most 1.3,
// on tmpfs (--folder=/dev/shm, where the device keeps "/var/mem.db") and on disk.
#include <sqlite3.h>
#include <stdio.h>
#include <sys/vfs.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/db.h"
#include "platform/db_owner.h"
#include "platform/devroot.h"
#include "tests/support/bench_options.h"
#include "tests/support/bench_pairs.h"
#include "tests/support/temp_device_root.h"

namespace {

// The order is shared by kCols, values_of() and the INSERT parameters, where column c is parameter
// c + 1: C_MAC is 3 and binds as ?4. Moving one name means changing them all.
enum { C_TYPE, C_USER_ID, C_USERNAME, C_MAC, C_IP, C_INTF, C_START, C_LAST_CHECK, C_PPP, C_NUM };

const db_col_t kCols[C_NUM] = {
    {C_TYPE, "type", DB_COL_STR, 0, 15},         {C_USER_ID, "user id", DB_COL_INT, 0, 0},
    {C_USERNAME, "username", DB_COL_STR, 0, 32}, {C_MAC, "mac", DB_COL_STR, 0, 18},
    {C_IP, "ip", DB_COL_STR, 1, 16},             {C_INTF, "interface", DB_COL_STR, 0, 15},
    {C_START, "start time", DB_COL_STR, 0, 20},  {C_LAST_CHECK, "last check", DB_COL_INT, 0, 0},
    {C_PPP, "ppp notify", DB_COL_INT, 0, 0},
};
// "id" and "refer" come before the table's own columns, so result column c is kCols[c - 2];
// touch_row() relies on this offset.
const char kSelectList[] = "\"id\", \"refer\", \"type\", \"user id\", \"username\", \"mac\", \"ip\", \"interface\", "
                           "\"start time\", \"last check\", \"ppp notify\"";
// The nine columns in enum order, without "id" and "refer", which an INSERT leaves to the
// database.
const char kColumnList[] = "\"type\", \"user id\", \"username\", \"mac\", \"ip\", \"interface\", \"start time\", "
                           "\"last check\", \"ppp notify\"";
constexpr int kRows = 10000;
constexpr int kUsers = 1000; // each user id and user name on 10 rows

// Owns the texts that values_of() and the bind functions point into, so it must outlive the
// statement that uses them.
struct row_text {
    std::string type, user, mac, ip;
};

// Derives a row from its number alone, so both sides can make the same row. For n = 10,001
// (0x2711) that is type "onekey", "user1", MAC 02:00:00:00:27:11 and IP 10.0.39.17. Addresses
// repeat only after 2^24 rows, which matters because "ip" is unique.
row_text row_at(int n)
{
    static const char *const types[] = {"Web", "onekey", "sms", "PPPoE"};
    char mac[18], ip[16];
    snprintf(mac, sizeof(mac), "02:00:00:%02X:%02X:%02X", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    snprintf(ip, sizeof(ip), "10.%d.%d.%d", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return {types[n % 4], "user" + std::to_string(n % kUsers), mac, ip};
}

// "last check" holds the row number itself; drop_added() uses it to tell added rows from the first
// kRows. The values carry pointers into `r`, so `r` must stay alive while they are in use.
std::vector<db_val_t> values_of(const row_text &r, int n)
{
    return {db_str(r.type.c_str()), db_int(n % kUsers), db_str(r.user.c_str()), db_str(r.mac.c_str()),
            db_str(r.ip.c_str()),   db_str("br0"),      db_str("2024-03-05 10:00:00"), db_int(n),
            db_int(0)};
}

// The table through the store, and a direct connection to the same file.
struct fixture {
    db_table_t tb{};
    sqlite3 *db = nullptr;
    // Texts of the first kRows rows by row number; unchanged after the constructor, so key
    // pointers into them stay valid.
    std::vector<row_text> rows;
    // Row ids in the order in which all() delivers them, for the set_col benchmarks.
    std::vector<int> ids;
    // Never set back, even after drop_added(), so no two add or delete iterations use the same
    // number and the unique "ip" is not hit twice.
    int next = kRows; // number of the next row added

    // Fills the table through the store before opening the direct connection, so both work on the
    // same rows. Old rows are cleared first, because their addresses would collide with the new
    // ones. A failed step aborts, as figures from a half-filled table would mean nothing.
    fixture()
    {
        if (!db_table_init("/var/mem.db", &tb, "auth-online", kCols, C_NUM) || !tb.clear(&tb))
            abort();
        // One flat array: row n starts at index n * C_NUM, so 10,000 rows give 90,000 values.
        std::vector<db_val_t> all;
        for (int n = 0; n < kRows; n++) {
            rows.push_back(row_at(n));
        }
        // A separate loop, run once `rows` has stopped growing: a reallocation moves the strings,
        // and short ones keep their characters inside the object, so pointers taken earlier would
        // dangle.
        for (int n = 0; n < kRows; n++) {
            auto v = values_of(rows[n], n);
            all.insert(all.end(), v.begin(), v.end());
        }
        if (!tb.add_multi(&tb, all.data(), kRows))
            abort();
        result_ptr result;
        if (!tb.all(&tb, result.get()))
            abort();
        for_each_row(result.get(), [&](db_row_t *row) { ids.push_back(row->id); });
        // The first look-up by a column makes its index, as it does for any caller.
        if (tb.count_by(&tb, C_MAC, db_str(rows[0].mac.c_str())) < 0 || tb.count_by(&tb, C_USER_ID, db_int(0)) < 0 ||
            tb.count_by(&tb, C_USERNAME, db_str(rows[0].user.c_str())) < 0)
            abort();
        if (sqlite3_open(dev_path("/var/mem.db").c_str(), &db) != SQLITE_OK)
            abort();
        // Waits up to 15 seconds for a lock held by the store's connection instead of failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 15000);
        // With WAL a reader and a writer do not block each other. The synchronous setting belongs
        // to a connection, so it has to be made on this one too.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }

    // Returns a statement the caller must finalize, which the benchmarks do through stmt_ptr. Bad
    // SQL aborts instead of being timed.
    sqlite3_stmt *prepare(const std::string &sql)
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            abort();
        return stmt;
    }
};

// The fixture is built on the first call; main() makes that call before any benchmark runs, which
// keeps the filling out of the timings.
fixture &fx()
{
    static fixture f;
    return f;
}

struct stmt_finalize {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalize>;

// Reads every column of the current row, as a caller of the plain statement would.
void touch_row(sqlite3_stmt *stmt)
{
    // Collects something from each column and is then handed to DoNotOptimize, so the compiler
    // cannot drop the reads.
    int64_t sum = 0;
    for (int c = 0; c < C_NUM + 2; c++) {
        // Columns 0 and 1 are the integers "id" and "refer". Column 6, for example, is kCols[4],
        // the text "ip".
        if (c >= 2 && kCols[c - 2].type == DB_COL_STR) {
            const unsigned char *t = sqlite3_column_text(stmt, c);
            benchmark::DoNotOptimize(t);
            // Asked for after sqlite3_column_text, so it is the length of the UTF-8 text just
            // fetched.
            sum += sqlite3_column_bytes(stmt, c);
        } else {
            sum += sqlite3_column_int(stmt, c);
        }
    }
    benchmark::DoNotOptimize(sum);
}

// Must choose the same key as key_of() for a given n, or the two sides would search for different
// rows. The number wraps at kRows: n = 10,001 looks for row 1 again.
void bind_key(sqlite3_stmt *stmt, int col, int n)
{
    const row_text &r = fx().rows[n % kRows];
    switch (col) {
    case C_IP:
        sqlite3_bind_text(stmt, 1, r.ip.c_str(), -1, SQLITE_STATIC);
        break;
    case C_MAC:
        sqlite3_bind_text(stmt, 1, r.mac.c_str(), -1, SQLITE_STATIC);
        break;
    case C_USERNAME:
        sqlite3_bind_text(stmt, 1, r.user.c_str(), -1, SQLITE_STATIC);
        break;
    // User ids are not kept in row_text, so the formula of values_of() is repeated. Using n
    // directly works because kRows is a multiple of kUsers: 12,345 gives 345, just as row 2,345
    // does.
    default:
        sqlite3_bind_int(stmt, 1, n % kUsers);
        break;
    }
}

// The store's counterpart of bind_key(); change both together.
db_val_t key_of(int col, int n)
{
    const row_text &r = fx().rows[n % kRows];
    switch (col) {
    case C_IP:
        return db_str(r.ip.c_str());
    case C_MAC:
        return db_str(r.mac.c_str());
    case C_USERNAME:
        return db_str(r.user.c_str());
    default:
        return db_int(n % kUsers);
    }
}

// The quotes are needed because names such as "user id" contain a space.
std::string col_sql(int col) { return std::string("\"") + kCols[col].name + "\""; }

void ours_find(benchmark::State &state, int col)
{
    int n = 0;
    for (auto _ : state) {
        // The row_ptr lives for one iteration, so its destruction is timed along with the look-up.
        row_ptr row(fx().tb.find(&fx().tb, col, key_of(col, n++)));
        benchmark::DoNotOptimize(row.get());
    }
}

void direct_find(benchmark::State &state, int col)
{
    // A user id matches ten rows; ORDER BY with LIMIT 1 settles on the one with the lowest id. For
    // key 7 the candidates are rows 7, 1007 and so on up to 9007.
    stmt_ptr stmt(fx().prepare(std::string("SELECT ") + kSelectList + " FROM \"auth-online\" WHERE " + col_sql(col) +
                               " = ?1 ORDER BY \"id\" LIMIT 1"));
    int n = 0;
    for (auto _ : state) {
        bind_key(stmt.get(), col, n++);
        if (sqlite3_step(stmt.get()) == SQLITE_ROW)
            touch_row(stmt.get());
        // A stepped statement must be reset before it can be bound again. The reset also ends its
        // read, since the loop stops at the first row and never steps to SQLITE_DONE.
        sqlite3_reset(stmt.get());
    }
}

void ours_count_by(benchmark::State &state, int col)
{
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(fx().tb.count_by(&fx().tb, col, key_of(col, n++)));
}

void direct_count_by(benchmark::State &state, int col)
{
    // count(*) yields exactly one row even when nothing matches, so a single step is enough.
    stmt_ptr stmt(fx().prepare("SELECT count(*) FROM \"auth-online\" WHERE " + col_sql(col) + " = ?1"));
    int n = 0;
    for (auto _ : state) {
        bind_key(stmt.get(), col, n++);
        if (sqlite3_step(stmt.get()) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_int(stmt.get(), 0));
        sqlite3_reset(stmt.get());
    }
}

void ours_find_all(benchmark::State &state, int col)
{
    int n = 0;
    for (auto _ : state) {
        // A new result for each iteration, so rows do not pile up and setting up and releasing the
        // result are part of the time.
        result_ptr result;
        benchmark::DoNotOptimize(fx().tb.find_all(&fx().tb, col, key_of(col, n++), result.get()));
    }
}

void direct_find_all(benchmark::State &state, int col)
{
    stmt_ptr stmt(fx().prepare(std::string("SELECT ") + kSelectList + " FROM \"auth-online\" WHERE " + col_sql(col) +
                               " = ?1 ORDER BY \"id\""));
    int n = 0;
    for (auto _ : state) {
        bind_key(stmt.get(), col, n++);
        while (sqlite3_step(stmt.get()) == SQLITE_ROW)
            touch_row(stmt.get());
        sqlite3_reset(stmt.get());
    }
}

// Rows added by the add benchmarks are removed afterwards, outside the timing.
void drop_added()
{
    // The first rows have "last check" values below kRows, and the set_col benchmarks write n %
    // kRows, so this condition matches added rows alone.
    fx().tb.delete_where(&fx().tb, ("`last check` >= " + std::to_string(kRows)).c_str());
}

void ours_add(benchmark::State &state)
{
    // Making the row text is inside the timed loop here and in direct_add(), so it adds a similar
    // cost to both sides and pulls their ratio slightly towards 1.
    for (auto _ : state) {
        int n = fx().next++;
        row_text r = row_at(n);
        benchmark::DoNotOptimize(fx().tb.add(&fx().tb, values_of(r, n).data()));
    }
    drop_added();
}

std::string insert_sql()
{
    return std::string("INSERT INTO \"auth-online\" (") + kColumnList + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
}

// SQLITE_STATIC makes SQLite keep the pointers without copying, so `r` must live until the
// statement has been stepped. Parameters follow kColumnList, and ?8 takes the row number that
// drop_added() looks for.
void bind_row(sqlite3_stmt *stmt, const row_text &r, int n)
{
    sqlite3_bind_text(stmt, 1, r.type.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 2, n % kUsers);
    sqlite3_bind_text(stmt, 3, r.user.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, r.mac.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, r.ip.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, "br0", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 7, "2024-03-05 10:00:00", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 8, n);
    sqlite3_bind_int(stmt, 9, 0);
}

void direct_add(benchmark::State &state)
{
    stmt_ptr stmt(fx().prepare(insert_sql()));
    for (auto _ : state) {
        int n = fx().next++;
        row_text r = row_at(n);
        bind_row(stmt.get(), r, n);
        // No transaction is open on this connection, so each step commits on its own and the
        // commit is part of the measured time.
        benchmark::DoNotOptimize(sqlite3_step(stmt.get()));
        sqlite3_reset(stmt.get());
    }
    drop_added();
}

// Callers' SQL texts, each used again and again as callers do (they differ only in the
// numbers they carry): a select of the ten rows of one user id, an update of their
// "ppp notify", and (below) a delete.
const char kSelectWhere[] = "`user id` = 7 AND `ppp notify` >= 0";

void ours_select(benchmark::State &state)
{
    for (auto _ : state) {
        result_ptr result;
        benchmark::DoNotOptimize(fx().tb.select(&fx().tb, kSelectWhere, 0, 0, 0, result.get()));
    }
}

void direct_select(benchmark::State &state)
{
    // The condition of kSelectWhere with its numbers written into the text, not bound, so both
    // sides run the same query.
    stmt_ptr stmt(fx().prepare(std::string("SELECT ") + kSelectList + " FROM \"auth-online\" WHERE (" +
                               "\"user id\" = 7 AND \"ppp notify\" >= 0) ORDER BY \"id\""));
    for (auto _ : state) {
        while (sqlite3_step(stmt.get()) == SQLITE_ROW)
            touch_row(stmt.get());
        sqlite3_reset(stmt.get());
    }
}

void ours_update(benchmark::State &state)
{
    // Odd and even calls write 1 and 0 in turn, so an update writes a different value from the one
    // before it.
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            fx().tb.update(&fx().tb, n++ % 2 ? "`ppp notify` = 1" : "`ppp notify` = 0", "`user id` = 7"));
}

void direct_update(benchmark::State &state)
{
    // Two statements, because the value is part of the SQL text, as it is in the two texts given
    // to the store.
    stmt_ptr one(fx().prepare("UPDATE \"auth-online\" SET \"ppp notify\" = 1 WHERE (\"user id\" = 7)"));
    stmt_ptr zero(fx().prepare("UPDATE \"auth-online\" SET \"ppp notify\" = 0 WHERE (\"user id\" = 7)"));
    int n = 0;
    for (auto _ : state) {
        sqlite3_stmt *stmt = n++ % 2 ? one.get() : zero.get();
        benchmark::DoNotOptimize(sqlite3_step(stmt));
        sqlite3_reset(stmt);
    }
}

void ours_set_col(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        // Read before n is advanced on the next line, so id and value come from the same n: n =
        // 10,003 writes 3 to the row ids[3].
        int id = fx().ids[n % kRows];
        benchmark::DoNotOptimize(fx().tb.set_col(&fx().tb, id, C_LAST_CHECK, db_int(n++ % kRows)));
    }
}

void direct_set_col(benchmark::State &state)
{
    stmt_ptr stmt(fx().prepare("UPDATE \"auth-online\" SET \"last check\" = ?1 WHERE \"id\" = ?2"));
    int n = 0;
    for (auto _ : state) {
        sqlite3_bind_int(stmt.get(), 1, n % kRows);
        // n is advanced in this last use; doing it in the bind above would pair the value with the
        // wrong row.
        sqlite3_bind_int(stmt.get(), 2, fx().ids[n++ % kRows]);
        benchmark::DoNotOptimize(sqlite3_step(stmt.get()));
        sqlite3_reset(stmt.get());
    }
}

// del: each iteration adds a row on the same connection (not timed) and times only its
// removal, so neither side pays for reading the other connection's changes.
template <typename Add, typename Del>
void time_del(benchmark::State &state, Add add, Del del)
{
    for (auto _ : state) {
        int n = fx().next++;
        row_text r = row_at(n);
        // What `add` returns is passed on to `del` as the row's id.
        int id = add(r, n);
        auto start = std::chrono::steady_clock::now();
        del(id);
        // Given in seconds. Google Benchmark uses this figure in place of its own clock only for
        // benchmarks set to manual time.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void ours_del(benchmark::State &state)
{
    time_del(
        state, [](const row_text &r, int n) { return fx().tb.add(&fx().tb, values_of(r, n).data()); },
        [](int id) { benchmark::DoNotOptimize(fx().tb.del(&fx().tb, id)); });
}

void direct_del(benchmark::State &state)
{
    stmt_ptr insert(fx().prepare(insert_sql()));
    stmt_ptr stmt(fx().prepare("DELETE FROM \"auth-online\" WHERE \"id\" = ?1"));
    time_del(
        state,
        [&](const row_text &r, int n) {
            bind_row(insert.get(), r, n);
            sqlite3_step(insert.get());
            sqlite3_reset(insert.get());
            // The rowid of this connection's latest insert, used as the row's "id" in the DELETE.
            return (int)sqlite3_last_insert_rowid(fx().db);
        },
        [&](int id) {
            sqlite3_bind_int(stmt.get(), 1, id);
            benchmark::DoNotOptimize(sqlite3_step(stmt.get()));
            sqlite3_reset(stmt.get());
        });
}

// delete_where, timed like del: the row added first carries a MAC address no other row
// has, and the same text deletes it each time.
const char kMarkedMac[] = "02:FF:FF:FF:FF:FF";

void ours_delete_where(benchmark::State &state)
{
    time_del(
        state,
        [](const row_text &r, int n) {
            std::vector<db_val_t> v = values_of(r, n);
            // Changes the value array alone. Addresses from row_at() begin with 02:00:00, so the
            // marked one cannot match an ordinary row.
            v[C_MAC] = db_str(kMarkedMac);
            return fx().tb.add(&fx().tb, v.data());
        },
        [](int) { benchmark::DoNotOptimize(fx().tb.delete_where(&fx().tb, "`mac` = '02:FF:FF:FF:FF:FF'")); });
}

void direct_delete_where(benchmark::State &state)
{
    stmt_ptr insert(fx().prepare(insert_sql()));
    stmt_ptr stmt(fx().prepare("DELETE FROM \"auth-online\" WHERE (\"mac\" = '02:FF:FF:FF:FF:FF')"));
    time_del(
        state,
        [&](const row_text &r, int n) {
            bind_row(insert.get(), r, n);
            // Parameter 4 is "mac"; this must follow bind_row(), which would otherwise overwrite
            // it with the row's own address.
            sqlite3_bind_text(insert.get(), 4, kMarkedMac, -1, SQLITE_STATIC);
            sqlite3_step(insert.get());
            sqlite3_reset(insert.get());
            // The id goes unused here, as the DELETE finds its row by MAC address.
            return 0;
        },
        [&](int) {
            benchmark::DoNotOptimize(sqlite3_step(stmt.get()));
            sqlite3_reset(stmt.get());
        });
}

// The kind of file system the device root is on.
const char *root_fs()
{
    struct statfs st;
    if (statfs(dev_path("/").c_str(), &st) != 0)
        return "unknown";
    // Whatever is not tmpfs is reported as "disk".
    return st.f_type == 0x01021994 ? "tmpfs" : "disk"; // TMPFS_MAGIC
}

// These wrappers fix the column at compile time, turning each pair of benchmark and column into a
// function that takes just the state, as register_pair() is given below.
template <int Col>
void ours_find_col(benchmark::State &s) { ours_find(s, Col); }
template <int Col>
void direct_find_col(benchmark::State &s) { direct_find(s, Col); }
template <int Col>
void ours_count_col(benchmark::State &s) { ours_count_by(s, Col); }
template <int Col>
void direct_count_col(benchmark::State &s) { direct_count_by(s, Col); }
template <int Col>
void ours_find_all_col(benchmark::State &s) { ours_find_all(s, Col); }
template <int Col>
void direct_find_all_col(benchmark::State &s) { direct_find_all(s, Col); }

} // namespace

int main(int argc, char **argv)
{
    // Runs before dev_path() is first used here and before the arguments go on to
    // bench_pairs::run().
    bench_opts::take(argc, argv);
    printf("device root %s (%s)\n", dev_path("/").c_str(), root_fs());
    fx();
    using bench_pairs::register_pair;
    // The store's function comes first and the direct one second. An "ip" or "mac" key matches one
    // row, while a user id or user name matches ten.
    register_pair("find(ip)", ours_find_col<C_IP>, direct_find_col<C_IP>);
    register_pair("find(mac)", ours_find_col<C_MAC>, direct_find_col<C_MAC>);
    register_pair("find(user id)", ours_find_col<C_USER_ID>, direct_find_col<C_USER_ID>);
    register_pair("count_by(user id)", ours_count_col<C_USER_ID>, direct_count_col<C_USER_ID>);
    register_pair("count_by(username)", ours_count_col<C_USERNAME>, direct_count_col<C_USERNAME>);
    register_pair("count_by(ip)", ours_count_col<C_IP>, direct_count_col<C_IP>);
    register_pair("find_all(user id)", ours_find_all_col<C_USER_ID>, direct_find_all_col<C_USER_ID>);
    register_pair("find_all(username)", ours_find_all_col<C_USERNAME>, direct_find_all_col<C_USERNAME>);
    register_pair("select", ours_select, direct_select);
    register_pair("add", ours_add, direct_add);
    register_pair("set_col", ours_set_col, direct_set_col);
    register_pair("update", ours_update, direct_update);
    // The two pairs registered with `true` are those that go through time_del() and report their
    // own iteration time.
    register_pair("del", ours_del, direct_del, true);
    register_pair("delete_where", ours_delete_where, direct_delete_where, true);
    return bench_pairs::run(argc, argv);
}
