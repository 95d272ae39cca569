// The rate-control and connection-limit modules on a simulated device, driven as sentrad
// drives them: a guest's TCP gets the rates of its account, both ways, a speed change
// reaches it, a connection limit refuses the connection over it at once, and kick and
// logout take the limit away.  Every test has its own device with the guests "g1"
// (192.168.0.100) and "g2" (192.168.0.101), the internet host, the portal web server,
// sentrad (which loads the portal module) and the modules.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/device.h"
#include "tests/support/portal_module.h"
#include "tests/support/run_command.h"
#include "tests/support/tcp_stream.h"

namespace {

using test_device::wait_until;
using testsupport::run_command;
using testsupport::shell_quoted;

constexpr const char *INTERNET_IP = "203.0.113.10";
constexpr const char *G1_IP = "192.168.0.100", *G1_MAC = "02:6E:00:00:00:64";
constexpr const char *G2_IP = "192.168.0.101", *G2_MAC = "02:6E:00:00:00:65";
constexpr int HOLD_PORT = 9000;
// A policed stream is measured once the bucket of its idle start (a second of its rate)
// is spent and over long enough that what the bucket holds again after a stall of the
// stream counts for little.
constexpr double WARM_S = 2, MEASURE_S = 5;

class NetctrlLimitsTest : public test_device::DeviceTest {
protected:
    void SetUp() override
    {
        if (strlen(TEST_EXEC_PREFIX) > 0)
            GTEST_SKIP() << "under " << TEST_EXEC_PREFIX << " the modules reach no nf_tables (no netfilter netlink "
                         << "for an emulated process) and the guests' rates would be the emulator's";
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        dev.set_config("portal.enable", "1");
        dev.set_config("portal.webauth.type", "1");
        dev.set_config("ad.enable", "1");
        dev.set_config("ad.type", "1");
        ASSERT_TRUE(module.prepare());
        std::string why;
        if (!dev.add_internet(&why) || !dev.add_guest("g1", G1_IP, &why) || !dev.add_guest("g2", G2_IP, &why))
            GTEST_SKIP() << why;
        netctrl = dev.start_program("netctrl", "devsim/netctrl/netctrl");
        ASSERT_GT(netctrl, 0);
        ASSERT_TRUE(dev.wait_output(netctrl, " listening on api.tc", 20000)) << dev.output(netctrl);
        std::string state = test_device::read_text(dev.path("/var/run/netctrl.json"));
        if (state.find("\"Enforcing\":\ttrue") == std::string::npos) {
            if (run_command("nft list tables >/dev/null 2>&1").status != 0)
                GTEST_SKIP() << "no nftables for the modules here: " << state;
            FAIL() << "the modules do not enforce: " << state;
        }
        pid_t web = dev.start_program("portal_web", "portal_web/portal_web");
        ASSERT_GT(web, 0);
        ASSERT_TRUE(dev.wait_output(web, "listening on")) << dev.output(web);
        ASSERT_GT(dev.start_sentrad(&why), 0) << why;
        ASSERT_TRUE(module.wait_listeners(1, 20000)) << "sentrad's event thread never listened";
        ASSERT_EQ(portalctl("account add demo demo1234").status, 0);
        ASSERT_EQ(portalctl("account add free free1234").status, 0);
    }
    void TearDown() override
    {
        module.remove();
        DeviceTest::TearDown();
    }

    static testsupport::command_result portalctl(const std::string &args)
    {
        return run_command(SOURCE_DIR "/tools/portalctl " + args + " 2>&1");
    }
    void login(const char *mac, const char *ip, const char *account = "demo", const char *password = "demo1234")
    {
        testsupport::command_result r =
            portalctl(std::string("login ") + mac + " " + ip + " " + account + " " + password);
        ASSERT_EQ(r.out, std::string("login ") + ip + ": result 0 (accepted)\n");
    }
    void publish(const std::string &topic, const std::string &payload)
    {
        ASSERT_EQ(run_command("mosquitto_pub --unix " + shell_quoted(dev.bus_socket()) + " -t " + shell_quoted(topic) +
                              " -m " + shell_quoted(payload))
                      .status,
                  0);
    }
    // Sets a column of the demo account (id 1) as the web configuration server does, and
    // tells sentrad.
    void set_demo(const std::string &column, int value)
    {
        ASSERT_EQ(run_command("sqlite3 -cmd '.timeout 3000' " + shell_quoted(dev.db_file("auth")) + " 'UPDATE \"auth-account\" SET \"" +
                              column + "\" = " + std::to_string(value) + " WHERE \"id\" = 1'")
                      .status,
                  0);
        ASSERT_EQ(run_command("printf '\\001\\000\\000\\000' | mosquitto_pub --unix " + shell_quoted(dev.bus_socket()) +
                              " -t auth.update.account -s")
                      .status,
                  0);
    }
    // The rules in force, as `netctrl rules` prints them.
    std::string rules()
    {
        return run_command(std::string(BUILD_DIR "/devsim/netctrl/netctrl rules ") + shell_quoted(dev.root())).out;
    }
    bool wait_rules(const std::string &wanted)
    {
        return wait_until([&] { return rules() == wanted; }, 5000);
    }
    // Mbit/s of a guest's stream from (or, with `upload`, to) the internet host.
    double stream(const char *guest, bool upload)
    {
        return tcp_stream::rate_mbit(dev.host_socket("internet", SOCK_STREAM),
                                     tcp_stream::address(INTERNET_IP, next_port_++), dev.host_socket(guest, SOCK_STREAM),
                                     upload, WARM_S, MEASURE_S);
    }
    // Within 15 % of the rate.  Above it is the policer's fault; below it, on a machine
    // busy with other tests, may be TCP's (a stalled stream backs off for a second or
    // more), so a stream below is measured once more.
    void expect_rate(const char *guest, bool upload, int kbit)
    {
        double mbit = stream(guest, upload);
        if (mbit < kbit / 1000.0 * 0.85)
            mbit = stream(guest, upload);
        EXPECT_NEAR(mbit, kbit / 1000.0, kbit / 1000.0 * 0.15)
            << guest << (upload ? " upload" : " download") << " at " << kbit << " kbit/s";
    }

    portal_module_fixture module;
    pid_t netctrl = -1;
    int next_port_ = 9100;
};

TEST_F(NetctrlLimitsTest, AGuestGetsItsAccountsRatesBothWaysAndAnUnlimitedOneIsNotSlowed)
{
    login(G1_MAC, G1_IP);
    login(G2_MAC, G2_IP, "free", "free1234");
    for (int kbit : {1000, 8000, 50000}) {
        SCOPED_TRACE(kbit);
        // A speed change of the account reaches its user on line at once.
        publish("auth.update.speed", std::string(G1_MAC) + "~" + std::to_string(kbit) + "~" + std::to_string(kbit));
        ASSERT_TRUE(wait_rules("rate " + std::string(G1_MAC) + " up " + std::to_string(kbit) + " down " +
                               std::to_string(kbit) + "\n"))
            << rules();
        expect_rate("g1", false, kbit);
        expect_rate("g1", true, kbit);
    }
    // The other guest, whose account has no limit, passes at many times the top rate.
    EXPECT_GT(stream("g2", false), 4 * 50.0);
    EXPECT_GT(stream("g2", true), 4 * 50.0);

    // A negative rate leaves that direction alone.
    publish("auth.update.speed", std::string(G1_MAC) + "~2000~-1");
    ASSERT_TRUE(wait_rules("rate " + std::string(G1_MAC) + " up 2000 down 50000\n")) << rules();
    expect_rate("g1", true, 2000);
}

TEST_F(NetctrlLimitsTest, SpeedsOfEveryUserReachTheGuestAtItsNextLogin)
{
    set_demo("down", 8000);
    login(G1_MAC, G1_IP);
    ASSERT_TRUE(wait_rules("rate " + std::string(G1_MAC) + " up 0 down 8000\n")) << rules();
    // "auth.update.speed.all" changes the accounts only: the rule stays until the next
    // login.
    publish("auth.update.speed.all", "1000~1000");
    ASSERT_TRUE(wait_until([&] { return portalctl("accounts --json").out.find("\"up\":1000") != std::string::npos; }))
        << portalctl("accounts --json").out;
    EXPECT_EQ(rules(), "rate " + std::string(G1_MAC) + " up 0 down 8000\n");
    expect_rate("g1", false, 8000);
    ASSERT_EQ(portalctl(std::string("kick ") + G1_IP).status, 0);
    login(G1_MAC, G1_IP);
    ASSERT_TRUE(wait_rules("rate " + std::string(G1_MAC) + " up 1000 down 1000\n")) << rules();
    expect_rate("g1", false, 1000);
}

// The internet host's port that accepts and holds every connection until its client
// closes it.
class holder {
public:
    explicit holder(test_device::device &dev) : fd_(dev.host_socket("internet", SOCK_STREAM))
    {
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in at = tcp_stream::address(INTERNET_IP, HOLD_PORT);
        ok_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&at, sizeof at) == 0 && listen(fd_, 64) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    ~holder()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }

private:
    void serve()
    {
        std::vector<struct pollfd> fds{{fd_, POLLIN, 0}};
        while (poll(fds.data(), fds.size(), -1) > 0) {
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                break;
            if (fds[0].revents & POLLIN) {
                int fd = accept(fd_, nullptr, nullptr);
                if (fd < 0)
                    break;
                fds.push_back({fd, POLLIN, 0});
            }
            for (size_t i = fds.size() - 1; i > 0; i--) {
                char c;
                if (fds[i].revents && recv(fds[i].fd, &c, 1, 0) <= 0) {
                    close(fds[i].fd); // the client closed: so does the server
                    fds.erase(fds.begin() + (std::ptrdiff_t)i);
                }
            }
        }
        for (size_t i = 1; i < fds.size(); i++)
            close(fds[i].fd);
    }

    int fd_;
    bool ok_ = false;
    std::thread thread_;
};

struct connection {
    int fd = -1;
    int error = 0;
    double seconds = 0;
};

connection connect_from(test_device::device &dev, const char *guest)
{
    connection c;
    c.fd = dev.host_socket(guest, SOCK_STREAM);
    struct timeval tv = {3, 0}; // a connection that is not answered fails, not the test
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in to = tcp_stream::address(INTERNET_IP, HOLD_PORT);
    auto start = std::chrono::steady_clock::now();
    c.error = connect(c.fd, (struct sockaddr *)&to, sizeof to) == 0 ? 0 : errno;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return c;
}

void close_with_reset(int fd)
{
    struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

// How many of `count` new connections of g1 are accepted, all kept open; closes them.
int accepted_of(test_device::device &dev, int count)
{
    std::vector<connection> open;
    int accepted = 0;
    for (int i = 0; i < count; i++) {
        open.push_back(connect_from(dev, "g1"));
        accepted += open.back().error == 0;
    }
    for (connection &c : open)
        close_with_reset(c.fd);
    return accepted;
}

TEST_F(NetctrlLimitsTest, TheConnectionOverTheLimitIsRefusedAtOnceUntilOneCloses)
{
    holder server(dev);
    ASSERT_TRUE(server.ok());
    set_demo("conn limit", 20);
    login(G2_MAC, G2_IP, "free", "free1234");
    const struct {
        const char *how;
        const char *command;
    } offs[] = {{"kick", "kick"}, {"logout reported by the portal module", "kick --kernel"}};
    for (const auto &off : offs) {
        SCOPED_TRACE(off.how);
        login(G1_MAC, G1_IP);
        ASSERT_TRUE(wait_rules(std::string("conn ") + G1_IP + " 20\n")) << rules();
        std::vector<connection> open;
        for (int i = 0; i < 20; i++) {
            open.push_back(connect_from(dev, "g1"));
            ASSERT_EQ(open.back().error, 0) << "connection " << i + 1 << ": " << strerror(open.back().error);
        }
        connection over = connect_from(dev, "g1");
        EXPECT_EQ(over.error, ECONNREFUSED) << strerror(over.error);
        EXPECT_LT(over.seconds, 0.5) << "refused with a reset, not left to time out";
        close(over.fd);
        // The other guest has no limit of its own.
        connection other = connect_from(dev, "g2");
        EXPECT_EQ(other.error, 0) << strerror(other.error);
        close(other.fd);

        close(open.back().fd);
        open.pop_back();
        connection next;
        EXPECT_TRUE(wait_until([&] {
            next = connect_from(dev, "g1");
            if (next.error != 0)
                close(next.fd);
            return next.error == 0;
        }, 2000)) << "closing one lets a new one in";
        open.push_back(next);
        // Closed with a reset: a graceful close still in its last handshake when the kick
        // holds the guest stays tracked (and counted) until the tracker's time-out.
        for (connection &c : open)
            close_with_reset(c.fd);

        ASSERT_EQ(portalctl(std::string(off.command) + " " + G1_IP).status, 0);
        ASSERT_TRUE(wait_rules("")) << rules();
        // Back on line with an account without a limit: nothing of the old one is left.
        login(G1_MAC, G1_IP, "free", "free1234");
        EXPECT_EQ(accepted_of(dev, 30), 30);
        ASSERT_EQ(portalctl(std::string("kick ") + G1_IP).status, 0);
    }
}

// Every limit value has a rule of its own; those nobody has any more are dropped with the
// table made again, and the limit in force still holds after it.
TEST_F(NetctrlLimitsTest, LimitValuesComeAndGoAndTheLastOneHolds)
{
    holder server(dev);
    ASSERT_TRUE(server.ok());
    login(G1_MAC, G1_IP, "free", "free1234");
    for (int limit = 100; limit < 180; limit++)
        publish("api.connect_limit", std::string("op=10,string_info=") + G1_IP + "~" + std::to_string(limit));
    publish("api.connect_limit", std::string("op=10,string_info=") + G1_IP + "~3");
    ASSERT_TRUE(wait_rules(std::string("conn ") + G1_IP + " 3\n")) << rules();
    // This test process is in the device's network namespace.
    testsupport::command_result chain = run_command("nft list chain ip netctrl values");
    size_t value_rules = 0;
    for (size_t at = chain.out.find("ct count over"); at != std::string::npos; at = chain.out.find("ct count over", at + 1))
        value_rules++;
    EXPECT_GE(value_rules, 1u) << chain.out;
    EXPECT_LE(value_rules, 66u) << chain.out;
    EXPECT_EQ(accepted_of(dev, 4), 3);
}

TEST_F(NetctrlLimitsTest, BadRequestsAreLoggedOnceAndIgnoredAndTheMeshsApply)
{
    const char *bad[] = {
        "op=4,string_info=02:6E:00:00:00:64~1000",       "op=4,string_info=02:6E:00:00:00:6~1~1",
        "op=4,string_info=02:6E:00:00:00:64~1~99999999", "op=7",
        "op=4,string_info=02:6E:00:00:00:64~1~1;x",      "garbage",
    };
    for (const char *payload : bad)
        publish("api.tc", payload);
    publish("api.connect_limit", "op=10,string_info=192.168.0.300~20");
    // What another node's sentrad sends comes under the mesh's topics and applies here.
    publish("mesh/in/api.tc", std::string("op=4,string_info=") + G1_MAC + "~0~8000");
    publish("mesh/in/api.connect_limit", std::string("op=10,string_info=") + G1_IP + "~5");
    ASSERT_TRUE(wait_rules("rate " + std::string(G1_MAC) + " up 0 down 8000\nconn " + G1_IP + " 5\n")) << rules();
    std::string log = dev.output(netctrl);
    size_t ignored = 0;
    for (size_t at = log.find("netctrl: ignored a request"); at != std::string::npos;
         at = log.find("netctrl: ignored a request", at + 1))
        ignored++;
    EXPECT_EQ(ignored, 7u) << log;
    EXPECT_NE(log.find("netctrl: ignored a request on api.connect_limit (not an IPv4 address): "
                       "\"op=10,string_info=192.168.0.300~20\""),
              std::string::npos)
        << log;
    publish("mesh/in/api.connect_limit", "op=12");
    EXPECT_TRUE(wait_rules("rate " + std::string(G1_MAC) + " up 0 down 8000\n")) << rules();
}

} // namespace
