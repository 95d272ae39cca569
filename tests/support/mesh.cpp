#include "tests/support/mesh.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "tests/support/device.h"

namespace test_mesh {

namespace {

std::string quoted(const std::string &text)
{
    // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
    // quote and opens them again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

bool mesh::up(int nodes, std::string *why)
{
    down();
    char folder[] = "/tmp/mesh.XXXXXX";
    if (!mkdtemp(folder)) {
        *why = "mkdtemp failed";
        return false;
    }
    folder_ = folder;
    nodes_ = nodes;
    // folder_ is already set here, so when the start fails down() can still take down what came up
    // and delete the folder.
    return up_again(why);
}

// Starts the nodes on the existing folder_ with the same node count, so it needs an earlier up()
// and keeps the files already there.
bool mesh::up_again(std::string *why)
{
    testsupport::command_result r = run("tools/device up -d --mesh " + std::to_string(nodes_) + " " + folder_);
    if (r.status != 0)
        *why = "the mesh did not come up: " + r.out;
    return r.status == 0;
}

void mesh::down()
{
    if (folder_.empty())
        return;
    run("tools/device down " + folder_);
    std::error_code ec;
    // The error_code form reports a failed removal without throwing. Clearing folder_ then makes a
    // second down() do nothing.
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
}

pid_t mesh::backhaul() const
{
    // Gives 0 when the pid file cannot be read, since atoi() of an empty text is 0.
    return (pid_t)atoi(test_device::read_text(folder_ + "/run/backhaul.pid").c_str());
}

testsupport::command_result mesh::run(const std::string &command) const
{
    // The cd makes the relative tools/device path work from any working directory. Error output is
    // merged in so that a failure's reason reaches the caller. `command` goes to the shell as it
    // stands, so callers quote its parts themselves.
    return testsupport::run_command("cd " + quoted(SOURCE_DIR) + " && BUILD_DIR=" + quoted(BUILD_DIR) + " " +
                                    command + " 2>&1 </dev/null");
}

testsupport::command_result mesh::exec(int i, const std::string &command) const
{
    return run("tools/device exec " + node(i) + " sh -c " + quoted(command));
}

std::vector<std::string> mesh::online(int i) const
{
    // The ip must stay the first column, because everywhere() cuts each row at its first "|".
    // "last check" is left out, so same_rows() does not compare it.
    return test_device::query_file(node(i) + "/var/mem.db", "SELECT ip, mac, type, \"user id\", username, interface, \"start time\", "
                                             "\"ppp notify\" FROM \"auth-online\" ORDER BY ip");
}

std::vector<std::string> mesh::module_ips(int i) const
{
    // Run directly and not through run(), which would mix error output into the JSON parsed below.
    testsupport::command_result r = testsupport::run_command(std::string(BUILD_DIR "/devsim/portalmod/portalmod state ") +
                                                             quoted(node(i)) + " 2>/dev/null");
    std::vector<std::string> ips;
    // Output that is not JSON gives a null state; the cJSON lookups and the loop accept null, so
    // the result is then an empty list.
    std::unique_ptr<cJSON, void (*)(cJSON *)> state(cJSON_Parse(r.out.c_str()), cJSON_Delete);
    const cJSON *user;
    cJSON_ArrayForEach(user, cJSON_GetObjectItemCaseSensitive(state.get(), "Users"))
    {
        const cJSON *ip = cJSON_GetObjectItemCaseSensitive(user, "Ip");
        if (cJSON_IsString(ip))
            ips.push_back(ip->valuestring);
    }
    std::sort(ips.begin(), ips.end());
    return ips;
}

long long mesh::last_check(int i, const std::string &ip) const
{
    // %Q puts the address in quotes and doubles any quote inside it, so it stays one SQL string.
    std::unique_ptr<char, void (*)(void *)> sql(
        sqlite3_mprintf("SELECT \"last check\" FROM \"auth-online\" WHERE ip = %Q", ip.c_str()), sqlite3_free);
    std::vector<std::string> rows = test_device::query_file(node(i) + "/var/mem.db", sql.get());
    return rows.empty() ? -1 : atoll(rows[0].c_str());
}

long long mesh::uptime(int i) const
{
    testsupport::command_result r = exec(i, "devclock show");
    size_t at = r.out.find("\nuptime ");
    // The 8 skips the line break, "uptime" and the space: "\nuptime 1234" gives 1234.
    return at == std::string::npos ? -1 : atoll(r.out.c_str() + at + 8);
}

bool mesh::everywhere(const std::vector<std::string> &ips) const
{
    std::vector<std::string> wanted = ips;
    std::sort(wanted.begin(), wanted.end());
    for (int i = 1; i <= nodes_; i++) {
        std::vector<std::string> have;
        for (const std::string &row : online(i))
            have.push_back(row.substr(0, row.find('|')));
        // Both sides are sorted and compared whole, so a missing, extra or doubled address on a
        // single node fails the check. The module is asked only when the table already matches.
        if (have != wanted || module_ips(i) != wanted)
            return false;
    }
    return true;
}

bool mesh::same_rows() const
{
    std::vector<std::string> first = online(1);
    for (int i = 2; i <= nodes_; i++)
        if (online(i) != first)
            return false;
    return true;
}

std::string mesh::describe() const
{
    std::string text;
    for (int i = 1; i <= nodes_; i++) {
        std::vector<std::string> rows = online(i), ips = module_ips(i);
        text += "node " + std::to_string(i) + ": " + std::to_string(rows.size()) + " rows, " +
                std::to_string(ips.size()) + " in the module\n";
        // What went wrong there, in the agent's and sentrad's words.
        for (const char *log : {"/var/log/meshagent.log", "/var/log/sentrad.log"}) {
            std::istringstream lines(test_device::read_text(node(i) + log));
            std::vector<std::string> errors;
            for (std::string line; std::getline(lines, line);)
                if (line.find("cannot") != std::string::npos || line.find("locked") != std::string::npos ||
                    line.find("dropped") != std::string::npos)
                    errors.push_back(line);
            if (!errors.empty())
                text += "  " + std::to_string(errors.size()) + " errors in " + log + ", the last: " + errors.back() +
                        "\n";
        }
        // A node with more than 10 rows gets only its counts and log errors, which keeps the
        // failure message readable; its module addresses are left out too.
        if (rows.size() > 10)
            continue;
        for (const std::string &row : rows)
            text += "  " + row + "\n";
        for (const std::string &ip : ips)
            text += "  module " + ip + "\n";
    }
    return text;
}

// GTEST_SKIP() returns from SetUp(), so the namespace probe runs only as root and without an exec
// prefix.
void MeshTest::SetUp()
{
    if (strlen(TEST_EXEC_PREFIX) > 0)
        GTEST_SKIP() << "the device runner starts the build tree's programs directly, not through "
                     << TEST_EXEC_PREFIX;
    if (geteuid() != 0)
        GTEST_SKIP() << "a mesh needs root: its nodes' network namespaces are joined by veth pairs";
    if (testsupport::run_command("unshare --net true 2>&1").status != 0)
        GTEST_SKIP() << "no network namespaces here";
}

void MeshTest::bring_up(int nodes)
{
    std::string why;
    // A failed ASSERT leaves only this function, so a test that must not go on without its mesh
    // has to check HasFatalFailure() after the call.
    ASSERT_TRUE(net.up(nodes, &why)) << why;
}

} // namespace test_mesh
