#include "tests/support/device.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/cfg.h"
#include "platform/host/sim_clock.h"
#include "tests/support/broker.h"

namespace test_device {

using testsupport::shell_quoted;

namespace {

// Starts `argv` (searched on PATH) with the environment `envp`, standard input from
// /dev/null and standard output and error to `out` (appended; /dev/null when empty), in
// a process group of its own, with every signal at its default and none blocked.  The
// pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, char *const envp[], const std::string &out)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Runs a command quietly and waits for it; its exit status, or -1.
int run(const std::vector<std::string> &argv)
{
    pid_t pid = spawn(argv, environ, "");
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The emulator prefix of a cross build, split into words ("" natively).
std::vector<std::string> exec_prefix()
{
    std::vector<std::string> words;
    std::istringstream in(TEST_EXEC_PREFIX);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool entered_user_namespace = false;

// Maps this process's user and group to root of the user namespace it just entered.
bool map_to_root(uid_t uid, gid_t gid, std::string *why)
{
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        *why = "cannot map the user into its namespace";
        return false;
    }
    return true;
}

// "br0" of the device: a bridge, else a dummy or a tap device, whichever the kernel has.
bool make_br0()
{
    if (run({"ip", "link", "add", "br0", "type", "bridge"}) != 0 &&
        run({"ip", "link", "add", "br0", "type", "dummy"}) != 0 &&
        run({"ip", "tuntap", "add", "br0", "mode", "tap"}) != 0)
        return false;
    return run({"ip", "addr", "add", "192.168.0.1/24", "dev", "br0"}) == 0 &&
           run({"ip", "link", "set", "br0", "up"}) == 0;
}

} // namespace

bool enter_private_network(std::string *why)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNET) != 0) {
        if (entered_user_namespace || (errno != EPERM && errno != EINVAL)) {
            *why = std::string("no network namespace: ") + strerror(errno);
            return false;
        }
        // Without the right to make one, an ordinary user may still own a user namespace
        // (where it is root) with a network namespace of its own.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            *why = std::string("no network namespace (needs root or unprivileged user namespaces): ") +
                   strerror(errno);
            return false;
        }
        entered_user_namespace = true;
        if (!map_to_root(uid, gid, why))
            return false;
    }
    if (run({"ip", "link", "set", "lo", "up"}) != 0 || !make_br0()) {
        *why = "cannot set up lo and br0 in the network namespace (is iproute2 installed?)";
        return false;
    }
    return true;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        if (done())
            return true;
        if (now_ms() >= end)
            return false;
        usleep(10 * 1000);
    }
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// The device root of this test process, with its broker controls.  The host platform
// reads DEVICE_ROOT once, so every device of the process lives in this one root.
testsupport::TestDevice &process_root()
{
    static testsupport::TestDevice root;
    return root;
}

} // namespace

bool device::start(std::string *why)
{
    stop();
    testsupport::TestDevice &base = process_root();
    if (!base.ok()) {
        *why = "no device root: " + base.error();
        return false;
    }
    root_ = base.root();
    if (!enter_private_network(why))
        return false;
    private_net_ = true;
    started_ = true;

    std::error_code error;
    for (const char *dir : {"/var/log", "/var/lock", "/var/run", "/var/sim", "/etc/db", "/lib/modules", "/webroot"})
        std::filesystem::create_directories(path(dir), error);
    // The network the device made for itself, where its network commands are the real
    // ones (devsim/devbin/devbin.sh).
    std::error_code no_link;
    std::string netns = std::filesystem::read_symlink("/proc/self/ns/net", no_link).string();
    if (netns.empty() || !write_file(path("/var/run/netns"), netns + "\n")) {
        *why = "cannot record the network namespace in the device root " + root_;
        return false;
    }
    // Every device starts on the real clocks.
    unlink(path("/var/sim/clock").c_str());
    if (!write_file(path("/lib/modules/portal.ko"), "")) {
        *why = "cannot write the device root " + root_;
        return false;
    }
    set_config("lan.portal_ip", "192.168.0.1");

    if (!base.start_broker()) {
        *why = "no message broker: " + base.error();
        return false;
    }
    broker_ = true;
    return true;
}

#ifdef SANITIZE_BUILD
namespace {

// A sanitizer build of sentrad ends its loop on SIGTERM and runs the leak check before it
// exits: a leak it reports, or a daemon that does not end so, fails the test.
void end_with_leak_check(device &dev, program &p)
{
    if (p.name != "sentrad" || kill(p.pid, SIGTERM) != 0)
        return;
    if (dev.wait_exit(p.pid, 20000) == -1) {
        ADD_FAILURE() << "sentrad did not end on SIGTERM; its output: " << dev.output(p.pid);
        return;
    }
    std::string out = dev.output(p.pid);
    if (out.find("LeakSanitizer") != std::string::npos)
        ADD_FAILURE() << "sentrad leaks: " << out;
    else if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0)
        ADD_FAILURE() << "sentrad did not end cleanly on SIGTERM (status " << p.status << "): " << out;
}

} // namespace
#endif

void device::stop()
{
#ifdef SANITIZE_BUILD
    for (program &p : programs_)
        if (!p.reaped && running(p.pid))
            end_with_leak_check(*this, p);
#endif
    for (program &p : programs_) {
        if (!p.reaped) {
            kill(-p.pid, SIGKILL);
            kill(p.pid, SIGKILL);
            waitpid(p.pid, &p.status, 0);
            p.reaped = true;
        }
    }
    programs_.clear();
    if (hosts_)
        run({SOURCE_DIR "/devsim/net/devnet", "down"});
    hosts_ = false;
    if (broker_)
        process_root().stop_broker();
    broker_ = false;
    started_ = false;
}

bool device::restart_broker(std::string *why, bool crash)
{
    if (broker_ && (crash ? process_root().crash_broker() : process_root().restart_broker()))
        return true;
    *why = "cannot restart the broker: " + process_root().error();
    return false;
}

std::string device::db_file(const std::string &db_name) const
{
    if (!db_name.empty() && db_name[0] == '/')
        return path(db_name);
    return path("/etc/db/" + db_name + ".db");
}

pid_t device::start_program(const std::string &name, const std::string &build_path,
                            const std::map<std::string, std::string> &env)
{
    if (!started_)
        return -1;
    program p;
    p.name = name;
    p.log = path("/var/log/" + name + ".log");
    struct stat st;
    p.log_start = stat(p.log.c_str(), &st) == 0 ? (size_t)st.st_size : 0;

    // setpriv makes the kernel kill the program when the test process dies, whatever
    // ends it; the emulator (if any) and the program follow.
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "SIGKILL", "--"};
    for (const std::string &word : exec_prefix())
        argv.push_back(word);
    argv.push_back(std::string(BUILD_DIR "/") + build_path);
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        if (eq)
            vars[std::string(*e, eq - *e)] = eq + 1;
    }
    vars["DEVICE_ROOT"] = root_;
    vars["BUS_SOCKET"] = bus_socket();
    vars["PATH"] = std::string(SOURCE_DIR "/devsim/devbin:") + (vars["PATH"].empty() ? "/usr/bin:/bin" : vars["PATH"]);
    // The kernel portal module that the device's insmod starts.
    std::string portalmod;
    for (const std::string &word : exec_prefix())
        portalmod += word + " ";
    vars["PORTALMOD"] = portalmod + BUILD_DIR "/devsim/portalmod/portalmod";
    for (const auto &kv : env)
        vars[kv.first] = kv.second;
    std::vector<std::string> env_texts;
    for (const auto &kv : vars)
        env_texts.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp;
    for (std::string &e : env_texts)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    pid_t pid = spawn(argv, envp.data(), p.log);
    if (pid < 0)
        return -1;
    p.pid = pid;
    programs_.push_back(p);
    return pid;
}

pid_t device::start_sentrad(std::string *why, const std::map<std::string, std::string> &env)
{
    pid_t pid = start_program("sentrad", "sentrad/sentrad", env);
    if (pid < 0) {
        *why = "cannot start sentrad";
        return -1;
    }
    // Up once it holds its lock and its bus loop has connected to the broker (the broker
    // logs its sending connection with the client id "sentrad.<pid>.<loop>.out").
    std::string client = " as sentrad." + std::to_string(pid) + ".";
    bool up = wait_until(
        [&] {
            return !running(pid) ||
                   (lock_holder("sentrad") == pid && read_text(path("/var/log/mosquitto.log")).find(client) !=
                                                          std::string::npos);
        },
        30000); // generous: a sanitizer build on a busy machine starts slowly
    if (up && running(pid))
        return pid;
    *why = "sentrad did not come up; its output: " + output(pid);
    return -1;
}

program *device::find(pid_t pid)
{
    for (program &p : programs_)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

const program *device::find(pid_t pid) const
{
    for (const program &p : programs_)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

bool device::running(pid_t pid)
{
    program *p = find(pid);
    if (!p || p->reaped)
        return false;
    pid_t r = waitpid(pid, &p->status, WNOHANG);
    if (r == pid)
        p->reaped = true;
    return !p->reaped;
}

int device::wait_exit(pid_t pid, int timeout_ms)
{
    program *p = find(pid);
    if (!p)
        return -1;
    if (!wait_until([&] { return !running(pid); }, timeout_ms))
        return -1;
    return p->status;
}

std::string device::output(pid_t pid) const
{
    const program *p = find(pid);
    if (!p)
        return std::string();
    std::string text = read_text(p->log);
    return text.size() > p->log_start ? text.substr(p->log_start) : std::string();
}

bool device::wait_output(pid_t pid, const std::string &text, int timeout_ms) const
{
    return wait_until([&] { return output(pid).find(text) != std::string::npos; }, timeout_ms);
}

pid_t device::lock_holder(const std::string &name) const
{
    struct stat st;
    if (stat(path("/var/lock/" + name + ".lock").c_str(), &st) != 0)
        return -1;
    // "1: FLOCK  ADVISORY  WRITE 23461 fe:00:10953763 0 EOF"; waiters have "->" after the number.
    // The table is read three times: a read while other processes take and drop locks can
    // miss a line.
    std::string table = read_text("/proc/locks");
    table += read_text("/proc/locks") + read_text("/proc/locks");
    std::istringstream locks(table);
    for (std::string line; std::getline(locks, line);) {
        char kind[16], mode[16], access[16];
        int pid;
        unsigned int major_no, minor_no;
        unsigned long long inode;
        if (sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &major_no,
                   &minor_no, &inode) == 7 &&
            strcmp(kind, "FLOCK") == 0 && inode == (unsigned long long)st.st_ino &&
            major_no == major(st.st_dev) && minor_no == minor(st.st_dev))
            return pid;
    }
    return -1;
}

std::vector<std::string> query_file(const std::string &file, const std::string &sql)
{
    std::vector<std::string> rows;
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK)
        return rows;
    sqlite3_busy_timeout(db.get(), 2000);
    sqlite3_stmt *raw_stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_stmt, nullptr) != SQLITE_OK)
        return rows;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(raw_stmt, sqlite3_finalize);
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt.get()); i++) {
            const unsigned char *text = sqlite3_column_text(stmt.get(), i);
            row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char *>(text) : "");
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> device::query(const std::string &db_name, const std::string &sql) const
{
    return query_file(db_file(db_name), sql);
}

bool device::table_exists(const std::string &db_name, const std::string &table) const
{
    // The name goes in quoted by SQLite's own quoting.
    std::unique_ptr<char, void (*)(void *)> sql(
        sqlite3_mprintf("SELECT name FROM sqlite_master WHERE type = 'table' AND name = %Q", table.c_str()),
        sqlite3_free);
    return sql && !query(db_name, sql.get()).empty();
}

std::vector<std::string> device::commands() const
{
    std::vector<std::string> lines;
    std::istringstream text(read_text(path("/var/log/devbin.log")));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

void device::clear_commands() { std::ofstream(path("/var/log/devbin.log"), std::ios::trunc).flush(); }

void device::set_config(const std::string &key, const std::string &value)
{
    prod_cfm_set_val(key.c_str(), value.c_str());
}

bool device::add_internet(std::string *why)
{
    hosts_ = true;
    testsupport::command_result r = testsupport::run_command(SOURCE_DIR "/devsim/net/devnet internet up 2>&1");
    if (r.status != 0)
        *why = "no internet host: " + r.out;
    return r.status == 0;
}

bool device::add_guest(const std::string &name, const std::string &address, std::string *why, const std::string &mac)
{
    hosts_ = true;
    testsupport::command_result r = testsupport::run_command(
        SOURCE_DIR "/devsim/net/devnet guest add " + shell_quoted(name) + " " + shell_quoted(address) +
        (mac.empty() ? "" : " " + shell_quoted(mac)) + " 2>&1");
    if (r.status != 0)
        *why = "no guest " + name + ": " + r.out;
    return r.status == 0;
}

testsupport::command_result device::on_host(const std::string &name, const std::string &command) const
{
    std::string how = name == "internet" ? "internet exec" : "guest exec " + shell_quoted(name);
    return testsupport::run_command(SOURCE_DIR "/devsim/net/devnet " + how + " sh -c " + shell_quoted(command));
}

int device::host_socket(const std::string &name, int type) const
{
    std::string holder = read_text(path("/var/run/hosts/" + (name == "internet" ? name : "guest-" + name) + ".pid"));
    int target = open(("/proc/" + std::to_string(atoi(holder.c_str())) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (target >= 0 && own >= 0 && setns(target, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (setns(own, CLONE_NEWNET) != 0)
            abort(); // the test would go on in the wrong network
    }
    if (target >= 0)
        close(target);
    if (own >= 0)
        close(own);
    return fd;
}

bool device::shift_uptime(int64_t seconds)
{
    return sim_clock_file_shift(seconds, 0) == 0;
}

} // namespace test_device
