// The portal of sentrad as a process in a simulated device: every start reloads and fills
// the kernel module, portal logins end in their notice at the web server, the kernel's
// off-line events take users off line, and the ARP announcement timer runs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db_owner.h"
#include "platform/host/cfg_admin.h"
#include "sentrad/adapter.h"
#include "tables/white.h"
#include "tests/support/bus_client.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"

namespace {

using lines_t = std::vector<std::string>;
using test_device::read_text;
using test_device::wait_until;
using testsupport::BusClient;

std::string compact(const cJSON *item)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text ? text.get() : "(null)";
}

// Payloads of sentrad's text messages end with their NUL.
std::string text_payload(const std::string &text) { return text + std::string(1, '\0'); }

class SentradPortalTest : public test_device::DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(module.prepare());
        dev.set_config("portal.enable", "1");
        dev.set_config("lan.portal_ip", "192.168.0.254");
    }
    void TearDown() override
    {
        DeviceTest::TearDown();
        module.remove();
    }

    std::string held(const char *member)
    {
        portal_json state = module.state();
        return state ? compact(cJSON_GetObjectItem(state.get(), member)) : "(not loaded)";
    }

    // Starts sentrad and waits until its subscriptions are in place at the broker (all of
    // them go in one request): until a timer update on the bus reaches the module.
    void start_subscribed_sentrad(BusClient &bus)
    {
        std::string why;
        ASSERT_GT(dev.start_sentrad(&why), 0) << why;
        ASSERT_TRUE(bus.connected());
        dev.set_config("portal.etime", "4321");
        bool subscribed = false;
        for (int attempt = 0; attempt < 50 && !subscribed; attempt++) {
            ASSERT_TRUE(bus.publish("portal.update.online.time", ""));
            subscribed = wait_until([&] { return held("ExpireTime") == "4321"; }, 200);
        }
        ASSERT_TRUE(subscribed) << "sentrad does not take bus messages";
    }

    // The device's web server, which records every notification it gets.
    void start_web_server()
    {
        pid_t pid = dev.start_program("portal_web", "portal_web/portal_web");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(dev.wait_output(pid, "listening on")) << dev.output(pid);
    }
    lines_t notices()
    {
        lines_t lines;
        std::string text = read_text(dev.path("/var/log/webstub.log"));
        for (size_t pos = 0, nl; pos < text.size(); pos = nl + 1) {
            nl = text.find('\n', pos);
            if (nl == std::string::npos)
                nl = text.size();
            lines.push_back(text.substr(pos, nl - pos));
        }
        return lines;
    }
    bool has_notice(const std::string &line)
    {
        return wait_until([&] {
            for (const std::string &n : notices())
                if (n == line)
                    return true;
            return false;
        });
    }

    portal_module_fixture module;
};

TEST_F(SentradPortalTest, EveryStartReloadsTheModuleAndFillsItFromTheConfigurationAndTheTables)
{
    db_table_t *white = get_auth_white_table();
    ASSERT_NE(white, nullptr);
    db_val_t row[AUTH_WHITE_COL_NUM] = {};
    row[AUTH_WHITE_COL_ENABLED] = db_int(1);
    row[AUTH_WHITE_COL_TYPE] = db_int(AUTH_WHITE_MAC);
    row[AUTH_WHITE_COL_ADDR] = db_str("AA:BB:CC:00:00:01");
    row[AUTH_WHITE_COL_REMARK] = db_str("printer");
    ASSERT_TRUE(white->add(white, row));
    dev.set_config("portal.urlwl.num", "2");
    dev.set_config("portal.urlwl0", "a.example");
    dev.set_config("portal.urlwl1", "b.example");
    dev.set_config("portal.etime", "3600");
    dev.set_config("portal.agingTime", "600");
    dev.set_config("portal.redirect.listnum", "1");
    dev.set_config("portal.redirect.list1", "8080;br0;portal.html");
    // A module that still holds a user.
    ASSERT_TRUE(module.load());

    for (int start = 1; start <= 2; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        kernel_add_portal_user("192.168.0.77");
        ASSERT_NE(held("Users"), "[]");
        dev.clear_commands();
        std::string why;
        pid_t pid = dev.start_sentrad(&why);
        ASSERT_GT(pid, 0) << why;

        lines_t commands = dev.commands();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(lines_t(commands.begin(), commands.begin() + 2),
                  (lines_t{"rmmod portal", "insmod /lib/modules/portal.ko"}));
        portal_json state = module.state();
        ASSERT_TRUE(state) << "no module after the start";
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(state.get(), "Enabled")));
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(state.get(), "AccessPointAuth")));
        EXPECT_EQ(held("Users"), "[]");
        EXPECT_EQ(held("White"), R"({"Ip":[],"Mac":["AA:BB:CC:00:00:01"],"Url":["a.example","b.example"]})");
        EXPECT_EQ(held("ExpireTime"), "3600");
        EXPECT_EQ(held("AgingTime"), "600");
        EXPECT_EQ(held("InterfaceAuthInfo"),
                  R"([{"RedirectPort":8080,"Interface":"br0","Ip":"192.168.0.254","Url":"portal.html"}])");
        // The event thread listens on the new module.
        EXPECT_TRUE(module.wait_listeners(1, 15000));

        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_NE(dev.wait_exit(pid), -1);
    }
}

TEST_F(SentradPortalTest, GuestLoginEndsInItsNoticeAndTheKernelTakesTheGuestOffLine)
{
    dev.set_config("ad.enable", "1");
    dev.set_config("ad.type", "1");
    dev.set_config("portal.webauth.type", "2");
    ASSERT_NO_FATAL_FAILURE(start_web_server());
    BusClient bus(dev.bus_socket());
    ASSERT_NO_FATAL_FAILURE(start_subscribed_sentrad(bus));
    ASSERT_TRUE(bus.subscribe("auth.user.offline"));

    ASSERT_TRUE(bus.publish("portal.request.auth", "guest~guest~aa:bb:cc:dd:ee:01~192.168.0.20~page-1"));
    ASSERT_TRUE(has_notice("/goform/localMsg?msg=portal.auth.result&data=0~page-1")) << testing::PrintToString(notices());
    EXPECT_EQ(dev.query("/var/mem.db", "SELECT `type`, `mac`, `ip` FROM `auth-online`"),
              lines_t{"Web|AA:BB:CC:DD:EE:01|192.168.0.20"});
    EXPECT_EQ(held("Users"), R"([{"Ip":"192.168.0.20","Temp":false}])");

    // The module reports the guest gone.  The event thread may be reopening its socket on
    // the reloaded module just then, so the report is repeated until it arrives.
    ASSERT_TRUE(module.wait_listeners(1, 15000));
    std::optional<testsupport::BusMessage> offline;
    for (int attempt = 0; attempt < 5 && !offline; attempt++) {
        ASSERT_EQ(module.portalmod({"kick", "192.168.0.20"}), 0);
        offline = bus.wait_for("auth.user.offline", std::chrono::seconds(3));
    }
    ASSERT_TRUE(offline) << "no off-line report";
    EXPECT_EQ(offline->payload, text_payload("portal~XXX~XXX~192.168.0.20"));
    EXPECT_TRUE(wait_until([&] { return dev.query("/var/mem.db", "SELECT * FROM `auth-online`").empty(); }));
    EXPECT_TRUE(wait_until([&] { return held("Users") == "[]"; })) << held("Users");
}

TEST_F(SentradPortalTest, LoginTypeFollowsThePushAndWebAuthenticationTypes)
{
    const struct {
        const char *ad_enable, *ad_type, *web_auth;
        const char *login; // null: refused
    } rows[] = {
        {"1", "2", "1", "cloud"}, {"1", "2", "3", "cloud"},  {"1", "3", "4", "zelnet"}, {"1", "1", "2", "onekey"},
        {"1", "1", "3", "sms"},   {"1", "1", "4", "email"},  {"1", "1", "1", "Web"},    {"1", "1", "0", "Web"},
        {"1", "1", "5", "Web"},   {"0", "1", "2", nullptr}, {"1", "4", "2", nullptr},  {"1", "0", "1", nullptr},
    };
    ASSERT_NO_FATAL_FAILURE(start_web_server());
    BusClient bus(dev.bus_socket());
    ASSERT_NO_FATAL_FAILURE(start_subscribed_sentrad(bus));
    ASSERT_TRUE(bus.subscribe("auth.request.auth"));

    int n = 0;
    for (const auto &r : rows) {
        n++;
        SCOPED_TRACE(std::string("ad.enable ") + r.ad_enable + ", ad.type " + r.ad_type + ", portal.webauth.type " +
                     r.web_auth);
        dev.set_config("ad.enable", r.ad_enable);
        dev.set_config("ad.type", r.ad_type);
        dev.set_config("portal.webauth.type", r.web_auth);
        std::string request = "user~pass~AA:BB:CC:DD:EE:10~192.168.0." + std::to_string(100 + n) + "~row-" +
                              std::to_string(n);
        ASSERT_TRUE(bus.publish("portal.request.auth", request));
        if (r.login) {
            auto forwarded = bus.wait_for("auth.request.auth");
            ASSERT_TRUE(forwarded) << "not forwarded";
            EXPECT_EQ(forwarded->payload, text_payload(std::string(r.login) + "~" + request));
        } else {
            EXPECT_TRUE(has_notice("/goform/localMsg?msg=portal.auth.result&data=2~row-" + std::to_string(n)))
                << testing::PrintToString(notices());
        }
    }
    // The extra information of a refused request goes percent-encoded, as every notice's.
    ASSERT_TRUE(bus.publish("portal.request.auth", "user~pass~AA:BB:CC:DD:EE:10~192.168.0.97~row 1&x#y"));
    EXPECT_TRUE(has_notice("/goform/localMsg?msg=portal.auth.result&data=2~row%201%26x%23y"))
        << testing::PrintToString(notices());
    // A refused request whose user name is empty reports empty extra information.
    ASSERT_TRUE(bus.publish("portal.request.auth", "~pass~AA:BB:CC:DD:EE:10~192.168.0.99~hidden"));
    EXPECT_TRUE(has_notice("/goform/localMsg?msg=portal.auth.result&data=2~")) << testing::PrintToString(notices());

    // Nothing refused was forwarded: the last request forwarded came in last.
    dev.set_config("ad.enable", "1");
    dev.set_config("ad.type", "2");
    ASSERT_TRUE(bus.publish("portal.request.auth", "last~pass~AA:BB:CC:DD:EE:10~192.168.0.98~last"));
    auto last = bus.wait_for("auth.request.auth");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, text_payload("cloud~last~pass~AA:BB:CC:DD:EE:10~192.168.0.98~last"));
    EXPECT_TRUE(bus.take_all().empty());
    EXPECT_EQ(dev.query("/var/mem.db", "SELECT `ip` FROM `auth-online` WHERE `ip` IN "
                                       "('192.168.0.110', '192.168.0.111', '192.168.0.112', '192.168.0.99')"),
              lines_t{});
}

TEST_F(SentradPortalTest, EachPortalTopicReappliesItsPartOfTheConfiguration)
{
    BusClient bus(dev.bus_socket());
    ASSERT_NO_FATAL_FAILURE(start_subscribed_sentrad(bus));
    const struct {
        const char *topic, *payload;
        std::vector<std::pair<const char *, const char *>> config;
        const char *member, *held;
    } cases[] = {
        {"portal.update.white.url", "", {{"portal.urlwl.num", "1"}, {"portal.urlwl0", "new.example"}}, "White",
         R"({"Ip":[],"Mac":[],"Url":["new.example"]})"},
        {"portal.update.online.time", "", {{"portal.etime", "120"}}, "ExpireTime", "120"},
        {"portal.update.aging.time", "", {{"portal.agingTime", "45"}}, "AgingTime", "45"},
        {"portal.reset.redirect",
         "",
         {{"portal.redirect.listnum", "1"}, {"portal.redirect.list1", "81;br0;x.html"}},
         "InterfaceAuthInfo",
         R"([{"RedirectPort":81,"Interface":"br0","Ip":"192.168.0.254","Url":"x.html"}])"},
        {"portal.temp.pass.mac", "192.168.0.40", {}, "Users", R"([{"Ip":"192.168.0.40","Temp":true}])"},
        {"portal.restart", "", {{"portal.enable", "0"}}, "Enabled", "(not loaded)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic);
        for (const auto &kv : c.config)
            dev.set_config(kv.first, kv.second);
        ASSERT_TRUE(bus.publish(c.topic, c.payload));
        EXPECT_TRUE(wait_until([&] { return held(c.member) == c.held; })) << held(c.member);
    }
}

// A flood of restarts is folded: requests that come while one is pending cost nothing,
// so a login behind 300 of them waits for a few module reloads, not for 300, and comes
// after the restart requested before it: the guest stays on line.
TEST_F(SentradPortalTest, RestartsInARowAreFoldedIntoOne)
{
    start_web_server();
    BusClient bus(dev.bus_socket());
    start_subscribed_sentrad(bus);
    dev.clear_commands();
    auto reloads = [&] {
        size_t count = 0;
        for (const std::string &line : dev.commands())
            count += line == "insmod /lib/modules/portal.ko";
        return count;
    };

    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(bus.publish("portal.restart", ""));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bus.publish("auth.request.auth", "onekey~x~x~aa:bb:cc:dd:ee:31~192.168.0.31~f1"));
    ASSERT_TRUE(wait_until([&] {
        for (const std::string &n : notices())
            if (n == "/goform/localMsg?msg=portal.auth.result&data=0~f1")
                return true;
        return false;
    }, 20000));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Folded, the restarts of the flood are carried out once before the login (and at
    // most once per 2 s of a long flood), not 300 times.
    EXPECT_GE(reloads(), 1u);
    EXPECT_LE(reloads(), 20u) << "after " << waited << " s: " << testing::PrintToString(dev.commands());
    usleep(1000 * 1000); // longer than a restart is held back once requests stop
    EXPECT_EQ(held("Users"), R"([{"Ip":"192.168.0.31","Temp":false}])");

    // A restart with nothing after it is carried out all the same.
    dev.set_config("portal.enable", "0");
    ASSERT_TRUE(bus.publish("portal.restart", ""));
    EXPECT_TRUE(wait_until([&] { return held("Enabled") == "(not loaded)"; }));
}

TEST_F(SentradPortalTest, ArpAnnouncementTimerFollowsTheMeshRole)
{
    ASSERT_TRUE(cfg_admin_set(cfg_area::tmp, "mesh.role", "1"));
    std::string why;
    ASSERT_GT(dev.start_sentrad(&why), 0) << why;
    const std::string announcement = "arping -bUAc1 -Ibr0 -s192.168.0.254 255.255.255.255";
    auto announcements = [&] {
        size_t count = 0;
        for (const std::string &line : dev.commands())
            count += line == announcement;
        return count;
    };
    // Two periods of the timer on a node that is not the mesh's main node: silence.
    usleep(3200 * 1000);
    EXPECT_EQ(announcements(), 0u) << testing::PrintToString(dev.commands());
    ASSERT_TRUE(cfg_admin_set(cfg_area::tmp, "mesh.role", "0"));
    EXPECT_TRUE(wait_until([&] { return announcements() >= 1; }, 5000)) << testing::PrintToString(dev.commands());
}

} // namespace
