// The portal module enforces on a simulated device: a guest on br0 reaches the internet
// host only while sentrad lets it, and is sent to the portal before.  Every test has its
// own device with a guest "g1" (192.168.0.100) and the internet host "internet.test".
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/db_owner.h"
#include "tables/account.h"
#include "tables/white.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"
#include "tests/support/run_command.h"

namespace {

using test_device::wait_until;
using testsupport::run_command;
using testsupport::shell_quoted;

constexpr const char *GUEST_IP = "192.168.0.100";
constexpr const char *GUEST_MAC = "02:6E:00:00:00:64";
constexpr const char *INTERNET_IP = "203.0.113.10";
constexpr const char *PORTAL_IP = "192.168.0.1"; // the test device's portal address

struct fd_owner {
    int fd = -1;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
};

struct sockaddr_in address(const char *ip, int port)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

bool readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// Whether one byte sent on `from` arrives on `to` within `timeout_ms`.
bool byte_passes(int from, int to, int timeout_ms)
{
    char c = 'x';
    if (send(from, &c, 1, MSG_NOSIGNAL) != 1 || !readable(to, timeout_ms))
        return false;
    return recv(to, &c, 1, 0) == 1;
}

// A TCP connection from the guest to the internet host's port 9000, both ends held by
// the test.
struct guest_connection {
    std::unique_ptr<fd_owner> server, client, accepted;

    bool open(const test_device::device &dev)
    {
        server = std::make_unique<fd_owner>(dev.host_socket("internet", SOCK_STREAM));
        int one = 1;
        setsockopt(server->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in at = address(INTERNET_IP, 9000);
        if (bind(server->fd, (struct sockaddr *)&at, sizeof at) != 0 || listen(server->fd, 1) != 0)
            return false;
        client = std::make_unique<fd_owner>(dev.host_socket("g1", SOCK_STREAM));
        if (connect(client->fd, (struct sockaddr *)&at, sizeof at) != 0)
            return false;
        accepted = std::make_unique<fd_owner>(accept(server->fd, nullptr, nullptr));
        return accepted->fd >= 0;
    }
    // Whether a byte passes each way within `timeout_ms`.
    bool guest_to_internet(int timeout_ms) { return byte_passes(client->fd, accepted->fd, timeout_ms); }
    bool internet_to_guest(int timeout_ms) { return byte_passes(accepted->fd, client->fd, timeout_ms); }
};

class PortalEnforcementTest : public test_device::DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        dev.set_config("portal.enable", "1");
        dev.set_config("portal.webauth.type", "1");
        dev.set_config("ad.enable", "1");
        dev.set_config("ad.type", "1");
        dev.set_config("portal.redirect.listnum", "1");
        dev.set_config("portal.redirect.list1", "4434;br0;portal.html");
        ASSERT_TRUE(module.prepare());
    }
    void TearDown() override
    {
        module.remove();
        DeviceTest::TearDown();
    }

    // The guest, the internet, the portal web server (portal page and notices) and sentrad,
    // which loads the module.  Skipped, saying why, where nftables cannot be used.
    void start_device()
    {
        std::string why;
        if (!dev.add_internet(&why) || !dev.add_guest("g1", GUEST_IP, &why))
            GTEST_SKIP() << why;
        pid_t web = dev.start_program("portal_web", "portal_web/portal_web");
        ASSERT_GT(web, 0);
        ASSERT_TRUE(dev.wait_output(web, "listening on")) << dev.output(web);
        ASSERT_GT(dev.start_sentrad(&why), 0) << why;
        ASSERT_TRUE(module.wait_listeners(1, 20000)) << "sentrad's event thread never listened";
        portal_json state = module.state();
        ASSERT_TRUE(state);
        if (!cJSON_IsTrue(cJSON_GetObjectItem(state.get(), "Enforcing"))) {
            const cJSON *reason = cJSON_GetObjectItem(state.get(), "NotEnforcing");
            std::string text = cJSON_IsString(reason) ? reason->valuestring : "(no reason)";
            // Only a machine without nftables for the module may skip: under the emulator
            // or where the machine's own nft cannot list its tables here.
            bool emulated = std::string(TEST_EXEC_PREFIX).size() > 0;
            if (emulated || run_command("nft list tables >/dev/null 2>&1").status != 0)
                GTEST_SKIP() << "the portal module cannot enforce here: " << text;
            FAIL() << "the portal module does not enforce: " << text;
        }
        ASSERT_EQ(run_command(SOURCE_DIR "/tools/portalctl account add demo demo1234 >/dev/null").status, 0);
    }

    // What the portal web server answers an intercepted request for http://internet.test/.
    static std::string portal_redirect()
    {
        return std::string("302 http://") + PORTAL_IP + "/portal?url=http%3A%2F%2Finternet.test%2F";
    }

    // The guest's HTTP request for `url`: "<status> <redirect target>", or "" when it got
    // no answer within two seconds.
    std::string guest_get(const std::string &url, const std::string &curl_options = "")
    {
        testsupport::command_result r = dev.on_host(
            "g1", "curl -s -m 2 " + curl_options + " -o /dev/null -w '%{http_code} %{redirect_url}' " +
                      shell_quoted(url));
        return r.status == 0 ? r.out : std::string();
    }
    std::string guest_page()
    {
        testsupport::command_result r = dev.on_host("g1", "curl -s -m 2 http://internet.test/");
        return r.status == 0 ? r.out : "(no page: curl exit " + std::to_string(r.status) + ")";
    }

    // A password login of the guest, as the portal page forwards it; portalctl's words.
    std::string login(const std::string &mac = GUEST_MAC, const std::string &ip = GUEST_IP)
    {
        return run_command(SOURCE_DIR "/tools/portalctl login " + mac + " " + ip + " demo demo1234 2>&1").out;
    }

    // Whether a new TCP connection from the guest to the internet host's `port` gets any
    // answer (an accept or a refusal) within `timeout_ms`.
    bool internet_port_answers(int port, int timeout_ms)
    {
        fd_owner s(dev.host_socket("g1", SOCK_STREAM | SOCK_NONBLOCK));
        struct sockaddr_in to = address(INTERNET_IP, port);
        if (connect(s.fd, (struct sockaddr *)&to, sizeof to) == 0)
            return true;
        struct pollfd p = {s.fd, POLLOUT, 0};
        return errno == EINPROGRESS && poll(&p, 1, timeout_ms) == 1;
    }

    bool has_user(const std::string &ip) { return module.holds(ip); }

    portal_module_fixture module;
};

TEST_F(PortalEnforcementTest, GuestIsSentToThePortalUntilItLogsInAndHeldAgainAfterAKick)
{
    start_device();
    if (IsSkipped() || HasFatalFailure())
        return;
    // Before login: HTTP ends at the portal, HTTPS at sentrad's redirect server, and no
    // other port of the internet host answers.
    // (The portal web server listens on the portal address alone, so its answer is the
    // module's redirect of the guest's HTTP.)
    EXPECT_EQ(guest_get("http://internet.test/"), portal_redirect());
    std::string https = guest_get("https://internet.test/", "-k");
    EXPECT_EQ(https.compare(0, 4, "302 "), 0) << https;
    EXPECT_NE(https.find("internet.test"), std::string::npos) << "the redirect carries the address asked for: " << https;
    EXPECT_FALSE(internet_port_answers(8080, 500));

    const struct {
        const char *kick;
        const char *command;
    } kicks[] = {
        {"bus", "portalctl kick"},
        {"kernel event", "portalctl kick --kernel"},
    };
    for (const auto &k : kicks) {
        SCOPED_TRACE(k.kick);
        // After login the page comes, and the internet host answers (refuses) any port.
        ASSERT_EQ(login(), std::string("login ") + GUEST_IP + ": result 0 (accepted)\n");
        EXPECT_EQ(guest_page(), "<html><body>the internet</body></html>\n");
        EXPECT_TRUE(internet_port_answers(8080, 1000));

        // A connection open across the kick: it passes both ways, then neither.
        guest_connection open;
        ASSERT_TRUE(open.open(dev)) << strerror(errno);
        EXPECT_TRUE(open.guest_to_internet(1000));
        EXPECT_TRUE(open.internet_to_guest(1000));

        auto kicked = std::chrono::steady_clock::now();
        std::string command = std::string(SOURCE_DIR "/tools/") + k.command + " " + GUEST_IP + " 2>&1";
        testsupport::command_result r = run_command(command);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(wait_until([&] { return !has_user(GUEST_IP); }, 1000));
        EXPECT_LT(std::chrono::steady_clock::now() - kicked, std::chrono::seconds(1));
        EXPECT_FALSE(open.guest_to_internet(500)) << "the guest's open connection still passes";
        EXPECT_FALSE(open.internet_to_guest(500)) << "the internet still reaches the guest";
        EXPECT_EQ(guest_get("http://internet.test/"), portal_redirect());
    }
}

// Each authorised address passes with its one MAC (the device's neighbour entry at the
// login): a second host that takes the address of a guest on line, with a MAC of its own,
// is held, and the guest still passes.
TEST_F(PortalEnforcementTest, HostTakingAnAuthorisedAddressWithItsOwnMacIsHeld)
{
    start_device();
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(guest_get("http://internet.test/"), portal_redirect()) << "(the device now knows the guest's MAC)";
    ASSERT_EQ(login(), std::string("login ") + GUEST_IP + ": result 0 (accepted)\n");
    std::string why;
    ASSERT_TRUE(dev.add_guest("spoof", GUEST_IP, &why, "02:6e:00:00:00:99")) << why;
    fd_owner server(dev.host_socket("internet", SOCK_DGRAM));
    struct sockaddr_in at = address(INTERNET_IP, 9001);
    ASSERT_EQ(bind(server.fd, (struct sockaddr *)&at, sizeof at), 0) << strerror(errno);
    // Whether a datagram `text` sent by `host` reaches the internet host within 500 ms.
    auto arrives = [&](const char *host, const std::string &text) {
        fd_owner s(dev.host_socket(host, SOCK_DGRAM));
        if (sendto(s.fd, text.data(), text.size(), 0, (struct sockaddr *)&at, sizeof at) != (ssize_t)text.size())
            return false;
        char buf[64];
        while (readable(server.fd, 500)) {
            ssize_t n = recv(server.fd, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, (size_t)n) == text)
                return true;
        }
        return false;
    };
    for (int round = 0; round < 2; round++) {
        EXPECT_FALSE(arrives("spoof", "from the spoofer " + std::to_string(round))) << "round " << round;
        EXPECT_TRUE(arrives("g1", "from the guest " + std::to_string(round))) << "round " << round;
    }
}

// The one-minute timer charges the account's on-line time on the device's shifted uptime
// and kicks the user whose hour ran out: held again, its open connection included.
TEST_F(PortalEnforcementTest, AccountExpiredByTheTimerIsHeldAgain)
{
    db_table_t *accounts = get_auth_acct_table();
    ASSERT_NE(accounts, nullptr);
    db_val_t row[AUTH_ACCT_COL_NUM] = {};
    row[AUTH_ACCT_COL_ENABLED] = db_int(1);
    row[AUTH_ACCT_COL_USERNAME] = db_str("hour");
    row[AUTH_ACCT_COL_PASSWORD] = db_str("pw");
    row[AUTH_ACCT_COL_REMARK] = db_str("");
    row[AUTH_ACCT_COL_PERIOD_TYPE] = db_int(AUTH_ACCT_PERIOD_TYPE_PERIOD);
    row[AUTH_ACCT_COL_PERIOD] = db_str("1");
    row[AUTH_ACCT_COL_CONNECT_LIMIT] = db_int(10);
    ASSERT_TRUE(accounts->add(accounts, row));
    start_device();
    if (IsSkipped() || HasFatalFailure())
        return;
    testsupport::command_result r =
        run_command(SOURCE_DIR "/tools/portalctl login " + std::string(GUEST_MAC) + " " + GUEST_IP + " hour pw 2>&1");
    ASSERT_EQ(r.out, std::string("login ") + GUEST_IP + ": result 0 (accepted)\n");
    guest_connection open;
    ASSERT_TRUE(open.open(dev)) << strerror(errno);
    EXPECT_TRUE(open.guest_to_internet(1000));

    // An hour and a bit on: the timer's next run (due at once after the shift) kicks.
    ASSERT_TRUE(dev.shift_uptime(3700));
    auto on_line = [&] { return !dev.query("/var/mem.db", "SELECT ip FROM \"auth-online\"").empty(); };
    ASSERT_TRUE(wait_until([&] { return !has_user(GUEST_IP); }, 5000)) << "the timer did not kick";
    auto kicked = std::chrono::steady_clock::now();
    EXPECT_FALSE(open.guest_to_internet(500)) << "the guest's open connection still passes";
    EXPECT_FALSE(open.internet_to_guest(500)) << "the internet still reaches the guest";
    EXPECT_TRUE(wait_until([&] { return !on_line(); }, 1000)) << "sentrad kept the row";
    EXPECT_LT(std::chrono::steady_clock::now() - kicked, std::chrono::seconds(3));
    EXPECT_FALSE(internet_port_answers(8080, 500));
}

TEST_F(PortalEnforcementTest, WhiteListedAddressAndMacPassWithoutLogin)
{
    db_table_t *white = get_auth_white_table();
    ASSERT_NE(white, nullptr);
    const struct {
        int type;
        const char *address;
    } rows[] = {{AUTH_WHITE_IP, "192.168.0.101"}, {AUTH_WHITE_MAC, "02:6E:00:00:00:66"}};
    for (const auto &r : rows) {
        db_val_t row[AUTH_WHITE_COL_NUM] = {};
        row[AUTH_WHITE_COL_ENABLED] = db_int(1);
        row[AUTH_WHITE_COL_TYPE] = db_int(r.type);
        row[AUTH_WHITE_COL_ADDR] = db_str(r.address);
        row[AUTH_WHITE_COL_REMARK] = db_str("");
        ASSERT_TRUE(white->add(white, row));
    }
    std::string why;
    if (!dev.add_guest("byip", "192.168.0.101", &why) || !dev.add_guest("bymac", "192.168.0.102", &why))
        GTEST_SKIP() << why;
    start_device();
    if (IsSkipped() || HasFatalFailure())
        return;
    for (const char *guest : {"byip", "bymac"}) {
        testsupport::command_result r = dev.on_host(guest, "curl -s -m 2 http://internet.test/");
        EXPECT_EQ(r.out, "<html><body>the internet</body></html>\n") << guest;
    }
    EXPECT_FALSE(internet_port_answers(8080, 500)) << "a guest on no list passes";
}

TEST_F(PortalEnforcementTest, UrlWhiteListLetsItsHostPass)
{
    dev.set_config("portal.urlwl.num", "1");
    dev.set_config("portal.urlwl0", "http://internet.test/welcome");
    start_device();
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(guest_page(), "<html><body>the internet</body></html>\n");
}

// A temporary pass is given to the guest's address or to its MAC address.
TEST_F(PortalEnforcementTest, TemporaryPassEndsByItself)
{
    dev.set_config("portal.etime", "2");
    start_device();
    if (IsSkipped() || HasFatalFailure())
        return;
    for (const char *address : {GUEST_IP, GUEST_MAC}) {
        SCOPED_TRACE(address);
        ASSERT_EQ(run_command("mosquitto_pub --unix \"$BUS_SOCKET\" -q 1 -t portal.temp.pass.mac -m " +
                              std::string(address))
                      .status,
                  0);
        ASSERT_TRUE(wait_until([&] { return has_user(address); }, 2000));
        auto given = std::chrono::steady_clock::now();
        EXPECT_EQ(guest_page(), "<html><body>the internet</body></html>\n");
        ASSERT_TRUE(wait_until([&] { return !has_user(address); }, 5000));
        EXPECT_GE(std::chrono::steady_clock::now() - given, std::chrono::milliseconds(1500));
        EXPECT_FALSE(internet_port_answers(8080, 500)) << "the pass did not end";
    }
}

TEST_F(PortalEnforcementTest, IdleUserAgesOffLineAndSentradDropsTheRow)
{
    dev.set_config("portal.agingTime", "2");
    start_device();
    if (IsSkipped() || HasFatalFailure())
        return;
    auto on_line = [&] { return !dev.query("/var/mem.db", "SELECT ip FROM \"auth-online\"").empty(); };
    ASSERT_EQ(login(), std::string("login ") + GUEST_IP + ": result 0 (accepted)\n");
    // Traffic renews the pass: four seconds of it, twice the aging time.
    for (int i = 0; i < 8; i++) {
        EXPECT_TRUE(internet_port_answers(8080, 1000)) << "held after " << i * 500 << " ms of traffic";
        usleep(500 * 1000);
    }
    EXPECT_TRUE(on_line());
    auto idle = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return !on_line(); }, 5000)) << "sentrad kept the row";
    EXPECT_GE(std::chrono::steady_clock::now() - idle, std::chrono::milliseconds(1500));
    EXPECT_FALSE(has_user(GUEST_IP));
    EXPECT_FALSE(internet_port_answers(8080, 500));
}

TEST_F(PortalEnforcementTest, RemovingTheModuleLeavesNoRule)
{
    start_device();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(run_command("nft list table ip portal >/dev/null 2>&1").status, 0);
    // As sentrad does when the portal is turned off.
    dev.set_config("portal.enable", "0");
    ASSERT_EQ(run_command("mosquitto_pub --unix \"$BUS_SOCKET\" -q 1 -t portal.restart -n").status, 0);
    EXPECT_TRUE(wait_until([&] { return !module.state(); }, 5000)) << "the module is still loaded";
    EXPECT_NE(run_command("nft list table ip portal >/dev/null 2>&1").status, 0);
    EXPECT_EQ(run_command("nft list tables 2>&1").out, "table ip wan\n") << "only the router's own table is left";
    EXPECT_EQ(guest_page(), "<html><body>the internet</body></html>\n") << "without the portal a guest passes";
}

} // namespace
