// The rate-control and connection-limit modules on a simulated device, each figure
// beside a baseline of the same run:
//  - an unlimited guest's TCP throughput (download and upload) and new-connection rate
//    to the internet host with 10 and with 10,000 rate rules and as many connection
//    limits in force (of other guests), beside the same with none (the tables empty);
//    round after round in turning order, each figure the median of its rounds;
//  - a limited guest's achieved rate over its set rate, at 1, 8 and 50 Mbit/s each way,
//    with the 10,000 rules in force;
//  - the time to apply 10,000 rate requests and 10,000 connection-limit requests one
//    by one, beside the module only keeping them (no nftables).
// Goals: throughput and connection rate at least 0.95 of the baseline and no lower with
// more rules; achieved over set 0.9 to 1.05; at least 5,000 requests a second.
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devsim/netctrl/module.h"
#include "tests/support/device.h"
#include "tests/support/tcp_stream.h"

namespace {

constexpr const char *INTERNET_IP = "203.0.113.10";
constexpr const char *GUEST_MAC = "02:6E:00:00:00:64";
constexpr const char *GUEST_IP = "192.168.0.100";
constexpr int ACCEPT_PORT = 9001;
constexpr int CONNECTIONS = 2000;
constexpr int ROUNDS = 5;
constexpr int RULES = 10000;

using clock_type = std::chrono::steady_clock;

test_device::device dev;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double stream(bool upload, double warm_s, double seconds)
{
    static int port = 9100;
    return tcp_stream::rate_mbit(dev.host_socket("internet", SOCK_STREAM), tcp_stream::address(INTERNET_IP, port++),
                                 dev.host_socket("g1", SOCK_STREAM), upload, warm_s, seconds);
}

// The internet host's port that accepts and closes at once.
class acceptor {
public:
    bool start()
    {
        fd_ = dev.host_socket("internet", SOCK_STREAM);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in at = tcp_stream::address(INTERNET_IP, ACCEPT_PORT);
        if (fd_ < 0 || bind(fd_, (struct sockaddr *)&at, sizeof at) != 0 || listen(fd_, 1024) != 0)
            return false;
        thread_ = std::thread([this] {
            for (int fd; (fd = accept(fd_, nullptr, nullptr)) >= 0;)
                close(fd);
        });
        return true;
    }
    ~acceptor()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

// New connections per second from the guest (connect, accepted, closed); 0 on failure.
double connection_rate()
{
    struct sockaddr_in to = tcp_stream::address(INTERNET_IP, ACCEPT_PORT);
    struct linger reset = {1, 0}; // no TIME_WAIT left behind on the guest
    auto start = clock_type::now();
    for (int i = 0; i < CONNECTIONS; i++) {
        int fd = dev.host_socket("g1", SOCK_STREAM);
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        bool ok = connect(fd, (struct sockaddr *)&to, sizeof to) == 0;
        close(fd);
        if (!ok)
            return 0;
    }
    return CONNECTIONS / seconds_since(start);
}

struct path_figures {
    double down = 0, up = 0, conn = 0;
};

path_figures measure_path()
{
    usleep(200 * 1000);
    return {stream(false, 0.3, 1.5), stream(true, 0.3, 1.5), connection_rate()};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

path_figures median(const std::vector<path_figures> &rounds)
{
    std::vector<double> down, up, conn;
    for (const path_figures &r : rounds) {
        down.push_back(r.down);
        up.push_back(r.up);
        conn.push_back(r.conn);
    }
    return {median(down), median(up), median(conn)};
}

std::string rate_request(int n)
{
    char text[64];
    snprintf(text, sizeof text, "op=4,string_info=02:00:00:%02X:%02X:%02X~%d~%d", (n >> 16) & 0xff, (n >> 8) & 0xff,
             n & 0xff, 1000 + n % 100, 8000 + n % 100);
    return text;
}

std::string limit_request(int n)
{
    char text[64];
    snprintf(text, sizeof text, "op=10,string_info=10.1.%d.%d~%d", (n >> 8) & 0xff, n & 0xff, 20 + n % 10);
    return text;
}

// Applies requests first .. last - 1 of each kind; the seconds each kind took.
std::pair<double, double> apply(netctrl::module &m, int first, int last)
{
    std::vector<std::string> rates, limits;
    for (int n = first; n < last; n++) {
        rates.push_back(rate_request(n));
        limits.push_back(limit_request(n));
    }
    auto start = clock_type::now();
    for (const std::string &r : rates)
        m.on_message(netctrl::module_topic::tc, r.c_str(), r.size() + 1);
    double rate_s = seconds_since(start);
    start = clock_type::now();
    for (const std::string &r : limits)
        m.on_message(netctrl::module_topic::connect_limit, r.c_str(), r.size() + 1);
    return {rate_s, seconds_since(start)};
}

void log_line(const std::string &line) { fprintf(stderr, "%s\n", line.c_str()); }

void print_path(const char *what, const path_figures &f, const path_figures &base)
{
    printf("%-36s down %7.0f Mbit/s (%.3fx)  up %7.0f Mbit/s (%.3fx)  %6.0f conn/s (%.3fx)\n", what, f.down,
           f.down / base.down, f.up, f.up / base.up, f.conn, f.conn / base.conn);
}

int run()
{
    std::string why;
    if (!dev.add_internet(&why) || !dev.add_guest("g1", GUEST_IP, &why)) {
        fprintf(stderr, "no guest or internet: %s\n", why.c_str());
        return 1;
    }
    acceptor accepting;
    if (!accepting.start()) {
        fprintf(stderr, "cannot start the internet's acceptor\n");
        return 1;
    }
    netctrl::module keeper(log_line); // not loaded: keeps only
    std::pair<double, double> kept = apply(keeper, 0, RULES);

    // Each figure with a module of its own, made and given its rules just before; the
    // order of the three turns from round to round, so that what builds up in the kernel
    // over a run (connection-tracking entries of the closed connections) weighs on each
    // alike.
    std::vector<path_figures> none, ten, many;
    std::vector<double> rate_s, limit_s;
    for (int round = 0; round < ROUNDS; round++) {
        for (int turn = 0; turn < 3; turn++) {
            int config = (round + turn) % 3;
            auto m = std::make_unique<netctrl::module>(log_line);
            m->load();
            if (!m->enforcing()) {
                fprintf(stderr, "the module does not enforce here\n");
                return 1;
            }
            if (config == 1)
                apply(*m, 0, 10);
            if (config == 2) {
                std::pair<double, double> took = apply(*m, 0, RULES);
                rate_s.push_back(took.first);
                limit_s.push_back(took.second);
            }
            (config == 0 ? none : config == 1 ? ten : many).push_back(measure_path());
            if (config != 2 || round + 1 < ROUNDS)
                continue;
            printf("a limited guest with %d rules in force: achieved / set rate (receiver, 4 s after 1 s)\n", RULES);
            for (int kbit : {1000, 8000, 50000}) {
                std::string r = "op=4,string_info=" + std::string(GUEST_MAC) + "~" + std::to_string(kbit) + "~" +
                                std::to_string(kbit);
                m->on_message(netctrl::module_topic::tc, r.c_str(), r.size() + 1);
                double down = stream(false, 1, 4), up = stream(true, 1, 4);
                printf("  %5d kbit/s   down %8.3f Mbit/s (%.3f)   up %8.3f Mbit/s (%.3f)\n", kbit, down,
                       down * 1000 / kbit, up, up * 1000 / kbit);
            }
        }
    }
    path_figures base = median(none);
    printf("an unlimited guest's path to the internet host (median of %d rounds)\n", ROUNDS);
    print_path("  no rules", base, base);
    print_path("  10 rate rules, 10 limits", median(ten), base);
    print_path("  10,000 rate rules, 10,000 limits", median(many), base);
    printf("applying %d requests one by one (median of %d rounds)\n", RULES, ROUNDS);
    double rs = median(rate_s), ls = median(limit_s);
    printf("  rate rules, kept only          %7.3f s (%8.0f a second)\n", kept.first, RULES / kept.first);
    printf("  rate rules, enforced           %7.3f s (%8.0f a second, %.1fx kept)\n", rs, RULES / rs,
           rs / kept.first);
    printf("  connection limits, kept only   %7.3f s (%8.0f a second)\n", kept.second, RULES / kept.second);
    printf("  connection limits, enforced    %7.3f s (%8.0f a second, %.1fx kept)\n", ls, RULES / ls,
           ls / kept.second);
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
    dev.stop();
    return status;
}
