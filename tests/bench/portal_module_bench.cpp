// The portal module on a simulated device, each figure beside a baseline of the same run:
//  - an authorised guest's TCP throughput and new-connection rate to the internet host
//    through the device, with 10 and with 10,000 authorised users, beside the same path
//    without the portal's table (module removed) and with the portal off (its table
//    without chains); the three are measured in turn, round after round, and each
//    figure is the median of its rounds;
//  - the time to authorise 10,000 users one km_portal_add_auth_user call at a time,
//    enforcing with nftables, beside the module only recording (outside the device's
//    network namespace);
//  - the module's resident memory with 10,000 users, beside its size loaded and empty;
//    its processor time while idle with 10,000 users under aging (the poll that reads
//    the user sets back), beside idle without aging; and one `portalmod state`.
// Goals: throughput and connection rate at least 0.95 of the baseline and no lower with
// more users; authorising at most 2 times the recorder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/km_portal.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"

namespace {

constexpr const char *INTERNET_IP = "203.0.113.10";
constexpr int SINK_PORT = 9000, ACCEPT_PORT = 9001;
constexpr size_t STREAM_BYTES = 256u << 20;
constexpr int CONNECTIONS = 2000;
constexpr int ROUNDS = 11;
constexpr int USERS = 10000;

using clock_type = std::chrono::steady_clock;

test_device::device dev;
portal_module_fixture module;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct sockaddr_in internet(int port)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, INTERNET_IP, &addr.sin_addr);
    return addr;
}

// The internet host's side: a sink that reads whatever comes, and a port that accepts
// and closes at once.
class internet_servers {
public:
    bool start()
    {
        for (int port : {SINK_PORT, ACCEPT_PORT}) {
            int fd = dev.host_socket("internet", SOCK_STREAM);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            struct sockaddr_in at = internet(port);
            if (fd < 0 || bind(fd, (struct sockaddr *)&at, sizeof at) != 0 || listen(fd, 1024) != 0)
                return false;
            listeners_.push_back(fd);
        }
        threads_.emplace_back([this] { sink(listeners_[0]); });
        threads_.emplace_back([this] { accept_and_close(listeners_[1]); });
        return true;
    }
    ~internet_servers()
    {
        for (int fd : listeners_)
            shutdown(fd, SHUT_RDWR);
        for (std::thread &t : threads_)
            t.join();
        for (int fd : listeners_)
            close(fd);
    }

private:
    static void sink(int listen_fd)
    {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            int fd = accept(listen_fd, nullptr, nullptr);
            if (fd < 0)
                return;
            while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
            }
            (void)!send(fd, "k", 1, MSG_NOSIGNAL); // all of it arrived
            close(fd);
        }
    }
    static void accept_and_close(int listen_fd)
    {
        for (;;) {
            int fd = accept(listen_fd, nullptr, nullptr);
            if (fd < 0)
                return;
            close(fd);
        }
    }

    std::vector<int> listeners_;
    std::vector<std::thread> threads_;
};

// Megabytes per second of one TCP stream from the guest; 0 when it did not pass.
double throughput()
{
    int fd = dev.host_socket("g1", SOCK_STREAM);
    struct sockaddr_in to = internet(SINK_PORT);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<char> chunk(1 << 20, 'x');
    auto start = clock_type::now();
    bool ok = connect(fd, (struct sockaddr *)&to, sizeof to) == 0;
    for (size_t sent = 0; ok && sent < STREAM_BYTES;) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        ok = n > 0;
        sent += ok ? (size_t)n : 0;
    }
    shutdown(fd, SHUT_WR);
    char done = 0;
    ok = ok && recv(fd, &done, 1, 0) == 1;
    double elapsed = seconds_since(start);
    close(fd);
    return ok ? STREAM_BYTES / elapsed / 1e6 : 0;
}

// New connections per second from the guest (connect, accepted, closed); 0 on failure.
double connection_rate()
{
    struct sockaddr_in to = internet(ACCEPT_PORT);
    struct linger reset = {1, 0}; // no TIME_WAIT left behind on the guest
    auto start = clock_type::now();
    for (int i = 0; i < CONNECTIONS; i++) {
        int fd = dev.host_socket("g1", SOCK_STREAM);
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        struct timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        bool ok = connect(fd, (struct sockaddr *)&to, sizeof to) == 0;
        close(fd);
        if (!ok)
            return 0;
    }
    return CONNECTIONS / seconds_since(start);
}

struct path_figures {
    double mb_per_s = 0, connections_per_s = 0;
};

// After a change of the table: a moment for the kernel's deferred work of the change.
path_figures measure_path()
{
    usleep(200 * 1000);
    return {throughput(), connection_rate()};
}

path_figures median(std::vector<path_figures> rounds)
{
    std::vector<double> mb, conn;
    for (const path_figures &r : rounds) {
        mb.push_back(r.mb_per_s);
        conn.push_back(r.connections_per_s);
    }
    std::sort(mb.begin(), mb.end());
    std::sort(conn.begin(), conn.end());
    return {mb[mb.size() / 2], conn[conn.size() / 2]};
}

std::string user_doc(int n)
{
    char ip[16];
    snprintf(ip, sizeof ip, "10.0.%d.%d", (n >> 8) & 0xff, n & 0xff);
    return std::string(R"({"Ip":")") + ip + R"(","Temp":false})";
}

// Authorises users first .. last - 1; the seconds the calls took, or -1 when one failed.
double authorise(int first, int last)
{
    std::vector<portal_json> docs;
    for (int n = first; n < last; n++)
        docs.emplace_back(cJSON_Parse(user_doc(n).c_str()));
    auto start = clock_type::now();
    for (const portal_json &doc : docs)
        if (km_portal_add_auth_user(doc.get()) != 0)
            return -1;
    return seconds_since(start);
}

// The device's module process, or -1.
int module_pid()
{
    std::string wanted = std::string("serve") + '\0' + dev.root() + '\0';
    DIR *proc = opendir("/proc");
    int pid = -1;
    while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
        std::string cmdline = test_device::read_text(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.find("portalmod") != std::string::npos && cmdline.find(wanted) != std::string::npos)
            pid = atoi(entry->d_name);
    }
    if (proc)
        closedir(proc);
    return pid;
}

// Resident kilobytes of the module process, or -1.
long module_rss_kb()
{
    std::ifstream status("/proc/" + std::to_string(module_pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

// The share of one processor the module used over two seconds.
double module_cpu_share()
{
    auto ticks = [](int pid) {
        std::string stat = test_device::read_text("/proc/" + std::to_string(pid) + "/stat");
        stat = stat.substr(stat.rfind(')') + 2);
        unsigned long utime = 0, stime = 0;
        sscanf(stat.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        return utime + stime;
    };
    int pid = module_pid();
    unsigned long before = ticks(pid);
    usleep(2000 * 1000);
    return (double)(ticks(pid) - before) / (double)sysconf(_SC_CLK_TCK) / 2.0;
}

bool load_enabled()
{
    return module.load() && km_portal_enable() == 0;
}

void print_path(const char *what, const path_figures &f, const path_figures &base)
{
    printf("%-34s %9.0f MB/s (%.3fx)  %7.0f conn/s (%.3fx)\n", what, f.mb_per_s, f.mb_per_s / base.mb_per_s,
           f.connections_per_s, f.connections_per_s / base.connections_per_s);
}

int run()
{
    std::string why;
    if (!dev.add_internet(&why) || !dev.add_guest("g1", "192.168.0.100", &why)) {
        fprintf(stderr, "no guest or internet: %s\n", why.c_str());
        return 1;
    }
    internet_servers servers;
    if (!module.prepare() || !servers.start()) {
        fprintf(stderr, "cannot prepare the module or the internet's servers\n");
        return 1;
    }

    // The recorder: the same module outside the device's own network namespace.
    std::string netns = dev.path("/var/run/netns");
    rename(netns.c_str(), (netns + ".away").c_str());
    double recorded = load_enabled() ? authorise(0, USERS) : -1;
    module.remove();
    rename((netns + ".away").c_str(), netns.c_str());

    path_figures removed = median({measure_path(), measure_path(), measure_path()});

    if (!load_enabled()) {
        fprintf(stderr, "the module does not load\n");
        return 1;
    }
    portal_json state = module.state();
    if (!cJSON_IsTrue(cJSON_GetObjectItem(state.get(), "Enforcing"))) {
        fprintf(stderr, "the module does not enforce here\n");
        return 1;
    }
    long empty_kb = module_rss_kb();
    portal_json guest(cJSON_Parse(R"({"Ip":"192.168.0.100","Temp":false})"));
    std::vector<path_figures> off, ten, many;
    std::vector<double> enforced;
    long many_kb = -1;
    double state_s = -1;
    for (int round = 0; round < ROUNDS; round++) {
        if (km_portal_clear_auth_user() != 0 || km_portal_disable() != 0) {
            fprintf(stderr, "the module refuses to clear or to disable\n");
            return 1;
        }
        off.push_back(measure_path());
        if (km_portal_enable() != 0 || km_portal_add_auth_user(guest.get()) != 0 || authorise(0, 9) < 0) {
            fprintf(stderr, "cannot authorise the first users\n");
            return 1;
        }
        ten.push_back(measure_path());
        enforced.push_back(authorise(9, USERS + 9));
        many.push_back(measure_path());
        if (round == 0) {
            many_kb = module_rss_kb();
            auto start = clock_type::now();
            state = module.state();
            state_s = seconds_since(start);
        }
    }
    std::sort(enforced.begin(), enforced.end());
    double enforce_s = enforced[enforced.size() / 2];
    double idle_share = module_cpu_share();
    portal_json timers(cJSON_Parse(R"({"ExpireTime":0,"AgingTime":3600})"));
    double aging_share = km_portal_set_aging_time(timers.get()) == 0 ? module_cpu_share() : -1;
    module.remove();
    path_figures base = median(off);

    printf("path from the guest to the internet host (median of %d rounds)\n", ROUNDS);
    print_path("  portal off (table, no chains)", base, base);
    print_path("  module removed (no table)", removed, base);
    print_path("  10 authorised users", median(ten), base);
    print_path("  10,000 authorised users", median(many), base);
    printf("authorising %d users one call at a time\n", USERS);
    printf("  recorder (no nftables)           %8.3f s  (%.0f us a call)\n", recorded, recorded / USERS * 1e6);
    printf("  enforcing with nftables          %8.3f s  (%.0f us a call, %.2fx the recorder; median)\n", enforce_s,
           enforce_s / USERS * 1e6, enforce_s / recorded);
    printf("module memory (resident)\n");
    printf("  loaded, empty                    %8ld KiB\n", empty_kb);
    printf("  10,000 users                     %8ld KiB\n", many_kb);
    printf("module processor time, idle, 10,000 users\n");
    printf("  no aging                         %8.1f %% of one processor\n", idle_share * 100);
    printf("  aging on (poll every second)     %8.1f %% of one processor\n", aging_share * 100);
    printf("portalmod state with 10,000 users  %8.3f s\n", state_s);
    return 0;
}

} // namespace

int main()
{
    // The private network comes first, while this is the only thread.
    std::string why;
    if (!dev.start(&why)) {
        fprintf(stderr, "no simulated device: %s\n", why.c_str());
        return 1;
    }
    int status = run();
    module.remove();
    dev.stop();
    return status;
}
