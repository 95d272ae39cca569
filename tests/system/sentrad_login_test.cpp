// Logins end to end on a simulated device: sentrad as a process, the portal web server
// on 127.0.0.1:80 receiving the result notices, the portal module stand-in, and the
// device's broker carrying the requests, the limits and the replication.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db_owner.h"
#include "platform/host/sim_clock.h"
#include "platform/util.h"
#include "tables/account.h"
#include "tables/smsuser.h"
#include "tests/support/bus_client.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"

namespace {

using lines_t = std::vector<std::string>;
using test_device::read_text;
using test_device::wait_until;

std::string notice(const std::string &data) { return "/goform/localMsg?msg=portal.auth.result&data=" + data; }

class LoginTest : public test_device::DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        dev.set_config("portal.enable", "0");
        accounts_ = get_auth_acct_table();
        ASSERT_NE(accounts_, nullptr);
        guest_ = add_account("guest", "secret", 0, 50);
        add_account("solo", "pw", 1, 10);
        add_account("old", "pw", 0, 10, "2000-01-01");
        add_account("o'brien\";--", "x' OR '1'='1", 0, 10);

        web_ = dev.start_program("portal_web", "portal_web/portal_web");
        ASSERT_GT(web_, 0);
        ASSERT_TRUE(dev.wait_output(web_, "listening")) << dev.output(web_);
        std::string why;
        sentrad_ = dev.start_sentrad(&why);
        ASSERT_GT(sentrad_, 0) << why;
        // The kernel side, loaded once sentrad has set itself up.
        ASSERT_TRUE(module_.prepare());
        ASSERT_TRUE(module_.load());
        bus_ = std::make_unique<testsupport::BusClient>(dev.bus_socket());
        ASSERT_TRUE(bus_->connected());
        ASSERT_TRUE(bus_->subscribe("#"));
    }

    // An enabled account; its id.
    int add_account(const char *name, const char *password, int online_limit, int conn_limit,
                    const char *expiry = nullptr)
    {
        db_val_t v[AUTH_ACCT_COL_NUM] = {};
        v[AUTH_ACCT_COL_ENABLED].i = 1;
        v[AUTH_ACCT_COL_USERNAME].s = name;
        v[AUTH_ACCT_COL_PASSWORD].s = password;
        v[AUTH_ACCT_COL_REMARK].s = "";
        v[AUTH_ACCT_COL_PERIOD_TYPE].i = expiry ? AUTH_ACCT_PERIOD_TYPE_EXPIRY : AUTH_ACCT_PERIOD_TYPE_FOREVER;
        v[AUTH_ACCT_COL_PERIOD].s = expiry ? expiry : "";
        v[AUTH_ACCT_COL_ONLINE_LIMIT].i = online_limit;
        v[AUTH_ACCT_COL_CONNECT_LIMIT].i = conn_limit;
        v[AUTH_ACCT_COL_UP_SPEED].i = 100;
        v[AUTH_ACCT_COL_DOWN_SPEED].i = 200;
        EXPECT_TRUE(accounts_->add(accounts_, v)) << name;
        row_ptr row(accounts_->find(accounts_, AUTH_ACCT_COL_USERNAME, db_str(name)));
        return row ? row->id : -1;
    }

    lines_t notices() const
    {
        lines_t lines;
        std::istringstream in(read_text(dev.path("/var/log/webstub.log")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Publishes a login request as another service would (by default without a NUL, as
    // mosquitto_pub -m sends it) and gives the notice the web server receives for it.
    std::string request(const std::string &payload, bool with_nul = false)
    {
        size_t before = notices().size();
        std::string bytes = with_nul ? payload + std::string(1, '\0') : payload;
        if (!bus_->publish("auth.request.auth", bytes))
            return "(not published)";
        if (!wait_until([&] { return notices().size() > before; }))
            return "(no notice)";
        lines_t all = notices();
        EXPECT_EQ(all.size(), before + 1) << "one notice per request";
        return all[before];
    }

    // Bus messages as "<topic> <payload>" (NUL shown as "<NUL>") up to and including the
    // first one whose topic is `last`.
    lines_t messages_until(const std::string &last)
    {
        lines_t out;
        for (;;) {
            auto m = bus_->wait_for("#", std::chrono::seconds(5));
            if (!m)
                return out;
            std::string line = m->topic;
            if (!m->payload.empty())
                line += " ";
            for (char c : m->payload)
                line += c ? std::string(1, c) : std::string("<NUL>");
            out.push_back(line);
            if (m->topic == last)
                return out;
        }
    }

    static bool has(const lines_t &lines, const std::string &line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    lines_t online_rows() const
    {
        return dev.query("/var/mem.db",
                         "SELECT `type`, `user id`, `username`, `mac`, `ip`, `interface` FROM `auth-online` ORDER BY id");
    }

    lines_t kernel_users() { return module_.users(); }

    db_table_t *accounts_ = nullptr;
    int guest_ = 0;
    pid_t web_ = -1;
    pid_t sentrad_ = -1;
    portal_module_fixture module_;
    std::unique_ptr<testsupport::BusClient> bus_;
};

TEST_F(LoginTest, OneKeyLoginIsRecordedAuthorisedNotifiedAndReplicated)
{
    EXPECT_EQ(request("onekey~x~x~aa:bb:cc:dd:ee:ff~192.168.0.20~t1", true), notice("0~t1"));
    EXPECT_EQ(online_rows(), lines_t{"Web|0||AA:BB:CC:DD:EE:FF|192.168.0.20|br0"});
    EXPECT_EQ(kernel_users(), lines_t{"192.168.0.20"});
    EXPECT_TRUE(has(module_.calls(), R"(km_portal_add_auth_user {"Ip":"192.168.0.20","Temp":false})"));
    lines_t bus = messages_until("mesh.sync.table");
    EXPECT_TRUE(has(bus, "mesh/out/auth.request.auth onekey~x~x~aa:bb:cc:dd:ee:ff~192.168.0.20~t1<NUL>"));
    EXPECT_EQ(bus.back(), "mesh.sync.table /var/mem.db~auth-online<NUL>");
    EXPECT_EQ(messages_until("mesh/out/auth.update.online.users").back(), "mesh/out/auth.update.online.users");
    // Without an account no limit is asked for.
    for (const std::string &line : bus)
        EXPECT_NE(line.rfind("api.", 0), 0u) << line;
}

TEST_F(LoginTest, AccountLoginBringsItsLimitsAndRefusesWhatItMust)
{
    EXPECT_EQ(request("Web~guest~secret~aa:bb:cc:dd:ee:01~192.168.0.21~t2"), notice("0~t2"));
    EXPECT_EQ(online_rows(), lines_t{"Web|" + std::to_string(guest_) + "|guest|AA:BB:CC:DD:EE:01|192.168.0.21|br0"});
    lines_t bus = messages_until("mesh.sync.table");
    EXPECT_TRUE(has(bus, "api.tc op=4,string_info=AA:BB:CC:DD:EE:01~100~200<NUL>"));
    EXPECT_TRUE(has(bus, "api.connect_limit op=10,string_info=192.168.0.21~50<NUL>"));
    EXPECT_TRUE(has(bus, "mesh/out/api.connect_limit op=10,string_info=192.168.0.21~50<NUL>"));
    EXPECT_EQ(kernel_users(), lines_t{"192.168.0.21"});

    const struct {
        const char *request;
        const char *notice;
    } refused[] = {
        {"Web~guest~secret~aa:bb:cc:dd:ee:02~192.168.0.21~again", "6~again"}, // address on line
        {"Web~guest~wrong~aa:bb:cc:dd:ee:02~192.168.0.22~pw", "3~pw"},
        {"Web~nobody~secret~aa:bb:cc:dd:ee:02~192.168.0.22~who", "3~who"},
        {"Web~old~pw~aa:bb:cc:dd:ee:02~192.168.0.22~old", "4~old"},
        {"sms~13800000001~1234~aa:bb:cc:dd:ee:02~192.168.0.22~sms", "7~sms"}, // no code sent
        {"Web~GUEST~secret~aa:bb:cc:dd:ee:02~192.168.0.22~case", "3~case"},  // names compare exactly
    };
    for (const auto &r : refused)
        EXPECT_EQ(request(r.request), notice(r.notice)) << r.request;

    // "solo" allows one user: the second gets 5.
    EXPECT_EQ(request("Web~solo~pw~aa:bb:cc:dd:ee:03~192.168.0.23~s1"), notice("0~s1"));
    EXPECT_EQ(request("Web~solo~pw~aa:bb:cc:dd:ee:04~192.168.0.24~s2"), notice("5~s2"));

    EXPECT_EQ(online_rows().size(), 2u);
    EXPECT_EQ(kernel_users(), (lines_t{"192.168.0.21", "192.168.0.23"}));
    EXPECT_TRUE(dev.running(sentrad_));
}

TEST_F(LoginTest, ExpiryDateAccountIsRefusedFromTheDayAfter)
{
    // Valid through today.
    ASSERT_GT(add_account("today", "pw", 0, 10, get_date_str()), 0);
    int32_t id = -1;
    {
        row_ptr row(accounts_->find(accounts_, AUTH_ACCT_COL_USERNAME, db_str("today")));
        ASSERT_TRUE(row);
        id = row->id;
    }
    // Made while sentrad runs: announced, so that the account list takes it in before the
    // next request.
    ASSERT_TRUE(bus_->publish("auth.update.account", &id, sizeof id));
    EXPECT_EQ(request("Web~today~pw~aa:bb:cc:dd:ee:05~192.168.0.25~d0"), notice("0~d0"));
    ASSERT_EQ(sim_clock_file_shift(0, 24 * 3600), 0);
    EXPECT_EQ(request("Web~today~pw~aa:bb:cc:dd:ee:06~192.168.0.26~d1"), notice("4~d1"));
}

TEST_F(LoginTest, SmsCodeLogsInOnceAndReplacesTheNumbersEarlierLogin)
{
    db_table_t *codes = get_smsuser_table();
    ASSERT_NE(codes, nullptr);
    auto code_sent = [&](const char *code) {
        db_val_t v[SMSUSER_COL_NUM] = {};
        v[SMSUSER_COL_PHONE].s = "13800000001";
        v[SMSUSER_COL_CODE].s = code;
        v[SMSUSER_COL_START_TIME].i = (int)get_sys_uptime();
        return codes->add_or_replace(codes, v) != 0;
    };
    ASSERT_TRUE(code_sent("1234"));
    EXPECT_EQ(request("sms~13800000001~4321~aa:bb:cc:dd:ee:12~192.168.0.32~m0"), notice("7~m0"));
    EXPECT_EQ(request("sms~13800000001~1234~aa:bb:cc:dd:ee:12~192.168.0.32~m1"), notice("0~m1"));
    EXPECT_EQ(online_rows(), lines_t{"Web|0|13800000001|AA:BB:CC:DD:EE:12|192.168.0.32|br0"});
    EXPECT_EQ(request("sms~13800000001~1234~aa:bb:cc:dd:ee:13~192.168.0.33~m2"), notice("7~m2"));

    // A new code for the number logs in from elsewhere, and the earlier login goes.
    ASSERT_TRUE(code_sent("5678"));
    EXPECT_EQ(request("sms~13800000001~5678~aa:bb:cc:dd:ee:13~192.168.0.33~m3"), notice("0~m3"));
    EXPECT_EQ(online_rows(), lines_t{"Web|0|13800000001|AA:BB:CC:DD:EE:13|192.168.0.33|br0"});
    EXPECT_EQ(kernel_users(), lines_t{"192.168.0.33"});
    EXPECT_EQ(codes->count(codes), 0);
}

TEST_F(LoginTest, PppoeUserGetsItsLimitButNoKernelEntry)
{
    ASSERT_TRUE(bus_->publish("auth.user.online", "PPPoE~guest~10.0.0.5~aa:bb:cc:dd:ee:05"));
    lines_t bus = messages_until("mesh.sync.table");
    EXPECT_TRUE(has(bus, "api.connect_limit op=10,string_info=10.0.0.5~50<NUL>"));
    EXPECT_TRUE(has(bus, "api.tc op=4,string_info=AA:BB:CC:DD:EE:05~100~200<NUL>"));
    EXPECT_EQ(online_rows(), lines_t{"PPPoE|" + std::to_string(guest_) + "|guest|AA:BB:CC:DD:EE:05|10.0.0.5|"});
    EXPECT_EQ(kernel_users(), lines_t{});
    for (const std::string &call : module_.calls())
        EXPECT_EQ(call.find("10.0.0.5"), std::string::npos) << call;

    // Going off line takes its limit but never touches the kernel portal.
    ASSERT_TRUE(bus_->publish("auth.user.offline", "PPPoE~guest~AA:BB:CC:DD:EE:05~10.0.0.5"));
    bus = messages_until("mesh.sync.table");
    EXPECT_TRUE(has(bus, "api.connect_limit op=11,string_info=10.0.0.5<NUL>"));
    EXPECT_EQ(online_rows(), lines_t{});
    for (const std::string &call : module_.calls())
        EXPECT_EQ(call.find("10.0.0.5"), std::string::npos) << call;
}

TEST_F(LoginTest, WebServersAnswerIsLoggedAndNotRetried)
{
    // Debug lines of "sentrad" and "prod" on: the level file is looked at again once a
    // second of uptime has passed.
    std::filesystem::create_directories(dev.path("/etc"));
    std::ofstream(dev.path("/etc/debug_levels")) << "sentrad 3\nprod 3\n";
    ASSERT_TRUE(dev.shift_uptime(2));
    EXPECT_EQ(request("onekey~x~x~aa:bb:cc:dd:ee:10~192.168.0.30~w1"), notice("0~w1"));
    EXPECT_TRUE(dev.wait_output(sentrad_, "auth result = 0\n"));
    EXPECT_TRUE(dev.wait_output(sentrad_, "rsp = `HTTP/1.1 200 OK")) << dev.output(sentrad_);

    // Without the web server the login still stands; the missing answer is an error line.
    ASSERT_EQ(kill(web_, SIGKILL), 0);
    ASSERT_TRUE(bus_->publish("auth.request.auth", "onekey~x~x~aa:bb:cc:dd:ee:11~192.168.0.31~w2"));
    EXPECT_TRUE(dev.wait_output(sentrad_, "prod send_local_msg:"));
    EXPECT_TRUE(dev.wait_output(sentrad_, "rsp is null")) << dev.output(sentrad_);
    EXPECT_EQ(online_rows().size(), 2u);
    EXPECT_TRUE(dev.running(sentrad_));
}

// A client the module refuses to authorise cannot pass, so its login is not accepted:
// the web server hears result 2, no row stays and no limit is asked for.
TEST_F(LoginTest, LoginTheModuleRefusesIsNotAccepted)
{
    ASSERT_EQ(module_.portalmod({"fail", "km_portal_add_auth_user"}), 0);
    EXPECT_EQ(request("Web~guest~secret~aa:bb:cc:dd:ee:01~192.168.0.21~r1"), notice("2~r1"));
    EXPECT_EQ(online_rows(), lines_t{});
    EXPECT_EQ(kernel_users(), lines_t{});
    for (const std::string &line : messages_until("mesh/out/auth.update.online.users"))
        EXPECT_NE(line.rfind("api.", 0), 0u) << line;
    // The next one goes through.
    EXPECT_EQ(request("Web~guest~secret~aa:bb:cc:dd:ee:01~192.168.0.21~r2"), notice("0~r2"));
    EXPECT_EQ(kernel_users(), lines_t{"192.168.0.21"});
}

TEST_F(LoginTest, BadRequestsGetTheirResultAndChangeNothing)
{
    const std::string mac = "aa:bb:cc:dd:ee:07", ip = "192.168.0.27";
    const std::string extra100(100, 'e');
    const struct {
        std::string request;
        std::string notice;
    } cases[] = {
        // One character over the width of each field: not split that far.
        {std::string(15, 't') + "~x~x~" + mac + "~" + ip + "~a", "3~"},
        {"onekey~" + std::string(33, 'u') + "~x~" + mac + "~" + ip + "~a", "3~"},
        {"onekey~x~" + std::string(33, 'p') + "~" + mac + "~" + ip + "~a", "3~"},
        {"onekey~x~x~" + mac + "0~" + ip + "~a", "3~"},
        {"onekey~x~x~" + mac + "~192.168.100.2001~a", "3~"},
        {"onekey~~x~" + mac + "~" + ip + "~a", "3~"},
        {"onekey~x~x~" + mac + "~~a", "3~"},
        {"onekey~x~x~" + mac, "3~"},
        {"~~~~~", "3~"},
        {"", "3~"},
        // Split through, but the MAC address is malformed.
        {"Web~guest~hunter2~aa:bb:cc:dd:ee:zz~" + ip + "~a", "3~a"},
        {"onekey~x~x~aa-bb-cc-dd-ee~" + ip + "~a", "3~a"},
        // Split through, but the IP address is no address: it would add fields to the
        // module requests ("op=10,string_info=9.9.9.7,op=99~0").
        {"onekey~x~x~" + mac + "~9.9.9.7,op=99~a", "3~a"},
        {"onekey~x~x~" + mac + "~192.168.0.256~a", "3~a"},
        {"onekey~x~x~" + mac + "~192.168.0~a", "3~a"},
        {"onekey~x~x~" + mac + "~ 192.168.0.2~a", "3~a"},
        // Names and passwords with quotes and SQL are only compared.
        {"Web~x' OR '1'='1~x' OR '1'='1~" + mac + "~" + ip + "~q", "3~q"},
        {"Web~guest~' OR ''='~" + mac + "~" + ip + "~q", "3~q"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(request(c.request), notice(c.notice)) << c.request;
    EXPECT_EQ(online_rows(), lines_t{});
    EXPECT_EQ(kernel_users(), lines_t{});
    // The unreadable request is logged with its password masked.
    const std::string log = dev.output(sentrad_);
    EXPECT_NE(log.find("invalid auth info: Web~guest~******~aa:bb:cc:dd:ee:zz~" + ip + "~a\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    // Nothing of an unreadable request reached a module.
    for (const std::string &line : messages_until("mesh/out/auth.update.online.users"))
        EXPECT_NE(line.rfind("api.", 0), 0u) << line;

    // Line ends and escape bytes of a request are escaped in the log: no forged lines.
    EXPECT_EQ(request("x~y\n[forged] sentrad: accepted~z~\x1b[31m~\xff\r~t"), notice("3~t"));
    EXPECT_TRUE(wait_until([&] {
        return dev.output(sentrad_).find("invalid auth info: x~y\\n[forged] sentrad: accepted~******~\\x1B[31m~"
                                         "\\xFF\\r~t\n") != std::string::npos;
    })) << dev.output(sentrad_);
    EXPECT_EQ(dev.output(sentrad_).find("\n[forged]"), std::string::npos);

    // The account whose name and password hold quotes and SQL logs in as any other.
    EXPECT_EQ(request("Web~o'brien\";--~x' OR '1'='1~" + mac + "~" + ip + "~it's\"ok;--"),
              notice("0~it's\"ok;--"));
    // No sixth field: accepted, the notice ends after the "~"; a long sixth is cut to 99.
    EXPECT_EQ(request("onekey~x~x~aa:bb:cc:dd:ee:08~192.168.0.28"), notice("0~"));
    EXPECT_EQ(request("onekey~x~x~aa:bb:cc:dd:ee:09~192.168.0.29~" + extra100), notice("0~" + extra100.substr(0, 99)));
    EXPECT_EQ(online_rows().size(), 3u);

    EXPECT_EQ(dev.query("auth", "SELECT count(*) FROM `auth-account`"), lines_t{"4"});
    EXPECT_TRUE(dev.running(sentrad_));
}

// The extra information is the web server's own text: it goes as it is, but for what
// would break the notice's URL (a blank would lose the notice, "&" or "#" split or cut
// it, "%" or "+" be changed by a decoder), which is percent-encoded.
TEST_F(LoginTest, ExtraInformationReachesTheWebServerWhateverItHolds)
{
    const struct {
        const char *extra;
        const char *sent;
    } cases[] = {
        {"page 1", "page%201"},
        {"a&msg=portal.restart", "a%26msg=portal.restart"},
        {"back#top", "back%23top"},
        {"50%+x/y?z", "50%25%2Bx/y?z"},
        {"req:17/a=b,c", "req:17/a=b,c"},
        {"plain-text_1.2", "plain-text_1.2"},
    };
    int n = 40;
    for (const auto &c : cases) {
        const std::string host = std::to_string(n++);
        EXPECT_EQ(request("onekey~x~x~aa:bb:cc:dd:ee:" + host + "~192.168.0." + host + "~" + c.extra),
                  notice(std::string("0~") + c.sent))
            << c.extra;
    }
    // A refused request too.
    EXPECT_EQ(request("Web~guest~wrong~aa:bb:cc:dd:ee:50~192.168.0.50~try again"), notice("3~try%20again"));
    EXPECT_EQ(dev.output(sentrad_).find("rsp is null"), std::string::npos) << dev.output(sentrad_);
}

// What each login type is decided by: "zelnet" passes without account and keeps its type,
// "cloud" and "email" are account logins like "Web".  Every outcome, a refusal too, ends in
// the replication of the on-line table.
TEST_F(LoginTest, EachLoginTypeIsDecidedByItsRuleAndEveryOutcomeIsReplicated)
{
    const std::string g = std::to_string(guest_);
    const struct {
        std::string request;
        std::string notice;
        std::string row; // the on-line row it leaves, "" for none
    } cases[] = {
        {"zelnet~u~p~aa:bb:cc:dd:ee:61~192.168.0.61~z", "0~z", "zelnet|0||AA:BB:CC:DD:EE:61|192.168.0.61|br0"},
        {"cloud~guest~secret~aa:bb:cc:dd:ee:62~192.168.0.62~c", "0~c",
         "cloud|" + g + "|guest|AA:BB:CC:DD:EE:62|192.168.0.62|br0"},
        {"cloud~guest~wrong~aa:bb:cc:dd:ee:63~192.168.0.63~c2", "3~c2", ""},
        {"email~guest~secret~aa:bb:cc:dd:ee:64~192.168.0.64~e", "0~e",
         "email|" + g + "|guest|AA:BB:CC:DD:EE:64|192.168.0.64|br0"},
        {"email~nobody~x~aa:bb:cc:dd:ee:65~192.168.0.65~e2", "3~e2", ""},
        {"zelnet~u~p~aa:bb:cc:dd:ee:66~192.168.0.61~z2", "6~z2", ""}, // the address is on line
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        size_t rows_before = online_rows().size();
        bus_->take_all();
        EXPECT_EQ(request(c.request, true), notice(c.notice));
        lines_t rows = online_rows();
        if (c.row.empty()) {
            EXPECT_EQ(rows.size(), rows_before);
        } else {
            ASSERT_EQ(rows.size(), rows_before + 1);
            EXPECT_EQ(rows.back(), c.row);
        }
        lines_t bus = messages_until("mesh/out/auth.update.online.users");
        ASSERT_FALSE(bus.empty());
        EXPECT_EQ(bus.back(), "mesh/out/auth.update.online.users");
        EXPECT_TRUE(has(bus, "mesh.sync.table /var/mem.db~auth-online<NUL>"));
    }
    EXPECT_EQ(kernel_users(), (lines_t{"192.168.0.61", "192.168.0.62", "192.168.0.64"}));
}

} // namespace
