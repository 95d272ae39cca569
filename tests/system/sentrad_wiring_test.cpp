// The topic table of a running sentrad: every subscribed topic is published to it as
// another service would, and the handlers that ran, in their order, are read from their
// effects: what sentrad published (its requests and its copies for the mesh), the calls
// the portal module received, the tables and the log.  A topic wired to another handler,
// a handler missing, or the two handlers of one topic in the other order, change these.
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/db_owner.h"
#include "tables/account.h"
#include "tables/online.h"
#include "tests/support/bus_client.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"

namespace {

using lines_t = std::vector<std::string>;

std::string shown(const testsupport::BusMessage &m)
{
    std::string out = m.topic;
    if (!m.payload.empty())
        out += " ";
    for (char c : m.payload)
        out += c ? std::string(1, c) : std::string("<NUL>");
    return out;
}

std::string text(const std::string &s) { return s + std::string(1, '\0'); }
std::string id_bytes(int32_t id) { return std::string(reinterpret_cast<const char *>(&id), sizeof id); }
std::string shown_id(int32_t id) { return shown({"", id_bytes(id)}).substr(1); }
// A module request as sentrad publishes it, and its copy for the mesh.
lines_t request(const std::string &line) { return {line + "<NUL>", "mesh/out/" + line + "<NUL>"}; }
lines_t joined(std::initializer_list<lines_t> parts)
{
    lines_t out;
    for (const lines_t &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
const lines_t REPLICATED = {"mesh.sync.table /var/mem.db~auth-online<NUL>", "mesh/out/auth.update.online.users"};
std::string user(const char *call, const char *ip, bool temp = false)
{
    return std::string(call) + R"( {"Ip":")" + ip + R"(","Temp":)" + (temp ? "true" : "false") + "}";
}

class SentradWiringTest : public test_device::DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        dev.set_config("portal.enable", "0");
        dev.set_config("ad.enable", "1");
        dev.set_config("ad.type", "1");
        dev.set_config("portal.webauth.type", "2");
        accounts_ = get_auth_acct_table();
        online_ = get_auth_ol_table();
        ASSERT_TRUE(accounts_ && online_);
        guest_ = add_account("guest");
        other_ = add_account("other");
        std::string why;
        sentrad_ = dev.start_sentrad(&why);
        ASSERT_GT(sentrad_, 0) << why;
        ASSERT_TRUE(module_.prepare());
        ASSERT_TRUE(module_.load());
        // The event thread has opened its socket on the module (it retries once a second).
        ASSERT_TRUE(module_.wait_listeners(1, 10000));
        bus_ = std::make_unique<testsupport::BusClient>(dev.bus_socket());
        ASSERT_TRUE(bus_->connected());
        ASSERT_TRUE(bus_->subscribe("#"));
    }

    int add_account(const char *name)
    {
        db_val_t v[AUTH_ACCT_COL_NUM] = {};
        v[AUTH_ACCT_COL_ENABLED].i = 1;
        v[AUTH_ACCT_COL_USERNAME].s = name;
        v[AUTH_ACCT_COL_PASSWORD].s = "pw";
        v[AUTH_ACCT_COL_REMARK].s = "";
        v[AUTH_ACCT_COL_PERIOD_TYPE].i = AUTH_ACCT_PERIOD_TYPE_FOREVER;
        v[AUTH_ACCT_COL_PERIOD].s = "";
        v[AUTH_ACCT_COL_CONNECT_LIMIT].i = 50;
        v[AUTH_ACCT_COL_UP_SPEED].i = 100;
        v[AUTH_ACCT_COL_DOWN_SPEED].i = 200;
        EXPECT_TRUE(accounts_->add(accounts_, v)) << name;
        row_ptr row(accounts_->find(accounts_, AUTH_ACCT_COL_USERNAME, db_str(name)));
        return row ? row->id : -1;
    }

    void add_online(const char *ip, const char *mac, int acct, const char *type = "Web", const char *intf = "br0")
    {
        db_val_t v[OL_COL_NUM] = {};
        v[AUTH_OL_COL_TYPE].s = type;
        v[AUTH_OL_COL_USER_ID].i = acct;
        v[AUTH_OL_COL_USERNAME].s = "";
        v[AUTH_OL_COL_MAC].s = mac;
        v[AUTH_OL_COL_IP].s = ip;
        v[AUTH_OL_COL_INTF].s = intf;
        v[AUTH_OL_COL_START_TIME].s = "2026-01-01 00:00:00";
        EXPECT_TRUE(online_->add(online_, v)) << ip;
    }

    lines_t online_ips() const { return dev.query("/var/mem.db", "SELECT `ip` FROM `auth-online` ORDER BY id"); }

    // Publishes one message and gives what sentrad published while handling it: the end
    // is the forward of a marker that sentrad's "auth.update.speed" handler always sends,
    // which comes after everything the message before it caused.
    // A handler that passes the message on to another topic (`relay`) gets the marker only
    // once sentrad has published that message.
    lines_t published_for(const std::string &topic, const std::string &payload, const char *relay)
    {
        bus_->take_all();
        module_.portalmod({"clear-calls"});
        const std::string mark = "mark-" + std::to_string(++marks_);
        if (!bus_->publish(topic, payload) || (!relay && !bus_->publish("auth.update.speed", mark)))
            return {"(not published)"};
        lines_t out;
        bool own_seen = false, mark_seen = false;
        for (;;) {
            auto m = bus_->wait_for("#", std::chrono::seconds(10));
            if (!m)
                return out;
            if (!own_seen && m->topic == topic && m->payload == payload) {
                own_seen = true; // this client's own message
                continue;
            }
            if (relay && m->topic == relay) {
                relay = nullptr;
                if (!bus_->publish("auth.update.speed", mark))
                    return {"(not published)"};
            }
            if (!mark_seen && m->topic == "auth.update.speed" && m->payload == mark) {
                mark_seen = true;
                continue;
            }
            if (m->topic == "mesh/out/auth.update.speed" && m->payload == mark)
                return out;
            out.push_back(shown(*m));
        }
    }

    db_table_t *accounts_ = nullptr;
    db_table_t *online_ = nullptr;
    int guest_ = 0;
    int other_ = 0;
    pid_t sentrad_ = -1;
    portal_module_fixture module_;
    std::unique_ptr<testsupport::BusClient> bus_;
    int marks_ = 0;
};

struct wiring_row {
    const char *topic;
    std::string payload;
    const char *relay;                 // the topic the handler passes the message on to
    std::function<void()> before;      // tables as the row needs them
    std::function<lines_t()> messages; // what sentrad publishes, in order
    lines_t kernel;                    // the calls the module receives, in order
    std::function<void()> after;       // further checks
};

TEST_F(SentradWiringTest, EverySubscribedTopicReachesItsHandlersInTheirOrder)
{
    const std::string g = shown_id(guest_);
    const std::string o = std::to_string(other_);
    const lines_t timers = {R"(km_portal_set_expire_time {"ExpireTime":0,"AgingTime":0})",
                            R"(km_portal_set_aging_time {"ExpireTime":0,"AgingTime":0})"};
    const wiring_row rows[] = {
        // upd_account re-applies the account to its user, then reload_account forwards too.
        {"auth.update.account", id_bytes(guest_), nullptr,
         [&] { add_online("192.168.0.21", "AA:BB:CC:DD:EE:01", guest_); },
         [&] {
             return joined({{"mesh/out/auth.update.account " + g},
                            request("api.tc op=4,string_info=AA:BB:CC:DD:EE:01~100~200"),
                            request("api.connect_limit op=10,string_info=192.168.0.21~50"),
                            {"mesh/out/auth.update.account " + g}});
         },
         {},
         nullptr},
        // del_account kicks and forwards, then reload_account forwards.
        {"auth.delete.account", text(o), nullptr, [&] { add_online("192.168.0.22", "AA:BB:CC:DD:EE:02", other_); },
         [&] {
             return joined({request("api.connect_limit op=11,string_info=192.168.0.22"), REPLICATED,
                            {"mesh/out/auth.delete.account " + o + "<NUL>", "mesh/out/auth.delete.account " + o + "<NUL>"}});
         },
         {user("km_portal_del_auth_user", "192.168.0.22")},
         [&] { EXPECT_EQ(online_ips(), lines_t{"192.168.0.21"}); }},
        {"auth.update.speed", text("AA:BB:CC:DD:EE:01~150~-1"), nullptr, nullptr,
         [] {
             return joined({{"mesh/out/auth.update.speed AA:BB:CC:DD:EE:01~150~-1<NUL>"},
                            request("api.tc op=4,string_info=AA:BB:CC:DD:EE:01~150~200")});
         },
         {},
         nullptr},
        {"auth.update.speed.all", text("300~400"), nullptr, nullptr,
         [] { return lines_t{"mesh/out/auth.update.speed.all 300~400<NUL>"}; }, {}, nullptr},
        {"auth.update.ip", text("AA:BB:CC:DD:EE:01~192.168.0.41"), nullptr, nullptr,
         [] {
             return joined({request("api.connect_limit op=11,string_info=192.168.0.21"),
                            request("api.connect_limit op=10,string_info=192.168.0.41~50"),
                            {"mesh/out/auth.update.ip AA:BB:CC:DD:EE:01~192.168.0.41<NUL>"}});
         },
         {user("km_portal_del_auth_user", "192.168.0.21"), user("km_portal_add_auth_user", "192.168.0.41")},
         [&] { EXPECT_EQ(online_ips(), lines_t{"192.168.0.41"}); }},
        {"auth.request.auth", text("onekey~x~x~aa:bb:cc:dd:ee:30~192.168.0.30~w"), nullptr, nullptr,
         [] { return joined({{"mesh/out/auth.request.auth onekey~x~x~aa:bb:cc:dd:ee:30~192.168.0.30~w<NUL>"}, REPLICATED}); },
         {user("km_portal_add_auth_user", "192.168.0.30")},
         [&] { EXPECT_EQ(online_ips(), (lines_t{"192.168.0.41", "192.168.0.30"})); }},
        {"auth.user.online", text("PPPoE~guest~10.0.0.5~aa:bb:cc:dd:ee:05"), nullptr, nullptr,
         [] {
             return joined({{"mesh/out/auth.user.online PPPoE~guest~10.0.0.5~aa:bb:cc:dd:ee:05<NUL>"},
                            request("api.tc op=4,string_info=AA:BB:CC:DD:EE:05~300~400"),
                            request("api.connect_limit op=10,string_info=10.0.0.5~50"), REPLICATED});
         },
         {},
         nullptr},
        {"auth.user.offline", text("portal~XXX~XXX~192.168.0.30"), nullptr, nullptr,
         [] {
             return joined({{"mesh/out/auth.user.offline portal~XXX~XXX~192.168.0.30<NUL>"},
                            request("api.connect_limit op=11,string_info=192.168.0.30"), REPLICATED});
         },
         {user("km_portal_del_auth_user", "192.168.0.30")},
         [&] { EXPECT_EQ(online_ips(), (lines_t{"192.168.0.41", "10.0.0.5"})); }},
        // By interface the portal login goes, by type the row whose type is "br0".
        {"auth.user.kick.interface", text("br0"), nullptr,
         [&] { add_online("192.168.0.51", "AA:BB:CC:DD:EE:51", 0, "br0", ""); },
         [] { return joined({request("api.connect_limit op=11,string_info=192.168.0.41"), REPLICATED}); },
         {user("km_portal_del_auth_user", "192.168.0.41")},
         [&] { EXPECT_EQ(online_ips(), (lines_t{"10.0.0.5", "192.168.0.51"})); }},
        {"auth.user.kick.type", text("br0"), nullptr, nullptr,
         [] { return joined({request("api.connect_limit op=11,string_info=192.168.0.51"), REPLICATED}); },
         {user("km_portal_del_auth_user", "192.168.0.51")},
         [&] { EXPECT_EQ(online_ips(), lines_t{"10.0.0.5"}); }},
        {"auth.user.kick.id", id_bytes(guest_), nullptr, nullptr,
         [] { return joined({request("api.connect_limit op=11,string_info=10.0.0.5"), REPLICATED}); },
         {},
         [&] { EXPECT_EQ(online_ips(), lines_t{}); }},
        // Another node's table: the kernel is rebuilt from it, nothing is forwarded.
        {"auth.update.online.users", "", nullptr, [&] { add_online("192.168.0.61", "AA:BB:CC:DD:EE:61", guest_); },
         [] {
             return joined({request("api.tc op=4,string_info=AA:BB:CC:DD:EE:61~300~400"),
                            request("api.connect_limit op=10,string_info=192.168.0.61~50")});
         },
         {"km_portal_clear_auth_user", user("km_portal_add_auth_user", "192.168.0.61")},
         nullptr},
        {"auth.reset.account.all", "", nullptr, nullptr,
         [] {
             return joined({request("api.connect_limit op=12"),
                            {"mesh/out/auth.reset.account.all", "mesh/out/auth.reset.account.all"}});
         },
         {"km_portal_clear_auth_user"},
         [&] { EXPECT_EQ(online_ips(), lines_t{}); }},
        {"auth.update.white", "", nullptr, nullptr, [] { return lines_t{"mesh/out/auth.update.white"}; },
         {R"(km_portal_clear_white_list {"Type":["Ip"],"Ip":[]})", R"(km_portal_clear_white_list {"Type":["Mac"],"Mac":[]})"},
         nullptr},
        {"auth.update.hostname", text("AA:BB:CC:DD:EE:09~host9"), nullptr, nullptr,
         [] { return lines_t{"mesh/out/auth.update.hostname AA:BB:CC:DD:EE:09~host9<NUL>"}; },
         {R"(km_portal_clear_white_list {"Type":["Ip"],"Ip":[]})", R"(km_portal_clear_white_list {"Type":["Mac"],"Mac":[]})"},
         [&] {
             EXPECT_EQ(dev.query("/var/mem.db", "SELECT `mac`, `host` FROM `auth-host-mac`"),
                       lines_t{"AA:BB:CC:DD:EE:09|host9"});
         }},
        // The portal's topics.
        {"portal.request.auth", text("u~p~aa:bb:cc:dd:ee:70~192.168.0.70~r"), "auth.request.auth", nullptr,
         [] {
             return joined({{"auth.request.auth onekey~u~p~aa:bb:cc:dd:ee:70~192.168.0.70~r<NUL>",
                             "mesh/out/auth.request.auth onekey~u~p~aa:bb:cc:dd:ee:70~192.168.0.70~r<NUL>"},
                            REPLICATED});
         },
         {user("km_portal_add_auth_user", "192.168.0.70")},
         nullptr},
        {"portal.user.kick.mac", text("192.168.0.70"), "auth.user.offline", nullptr,
         [] {
             return joined({{"auth.user.offline portal~XXX~XXX~192.168.0.70<NUL>",
                             "mesh/out/auth.user.offline portal~XXX~XXX~192.168.0.70<NUL>"},
                            request("api.connect_limit op=11,string_info=192.168.0.70"), REPLICATED});
         },
         {user("km_portal_del_auth_user", "192.168.0.70")},
         nullptr},
        {"portal.reset.redirect", "", nullptr, nullptr, [] { return lines_t{}; },
         {"km_portal_clear_interface_auth_info"}, nullptr},
        {"portal.update.aging.time", "", nullptr, nullptr, [] { return lines_t{}; }, timers, nullptr},
        {"portal.update.online.time", "", nullptr, nullptr, [] { return lines_t{}; }, timers, nullptr},
        {"portal.update.white.url", "", nullptr, nullptr, [] { return lines_t{}; },
         {R"(km_portal_clear_white_list {"Type":["Url"],"Url":[]})"}, nullptr},
        {"auth.send.sms", text("s1~13800000001"), nullptr, nullptr, [] { return lines_t{}; }, {},
         [&] { EXPECT_TRUE(dev.wait_output(sentrad_, "for tel.13800000001")) << dev.output(sentrad_); }},
        {"portal.temp.pass.mac", text("192.168.0.80"), nullptr, nullptr, [] { return lines_t{}; },
         {user("km_portal_add_auth_user", "192.168.0.80", true)},
         nullptr},
        // Last, since it takes the module away (the portal is off).  reload_account runs
        // at once; the restart itself is held back to fold a burst of restarts into one,
        // and is carried out before the next message (here the marker): it drops everyone.
        {"portal.restart", "", nullptr,
         [&] {
             add_online("192.168.0.90", "AA:BB:CC:DD:EE:90", guest_);
             dev.clear_commands();
         },
         [] { return joined({{"mesh/out/portal.restart"}, request("api.connect_limit op=12")}); },
         {"(portalmod calls failed)"}, // the module is gone
         [&] {
             EXPECT_EQ(online_ips(), lines_t{});
             EXPECT_EQ(dev.commands(), (lines_t{"rmmod portal", "ifconfig br0:pt down"}));
         }},
    };
    for (const wiring_row &r : rows) {
        SCOPED_TRACE(r.topic);
        if (r.before)
            r.before();
        EXPECT_EQ(published_for(r.topic, r.payload, r.relay), r.messages());
        EXPECT_EQ(module_.calls(), r.kernel);
        if (r.after)
            r.after();
    }
}

} // namespace
