// Module requests, rate rules and connection limits: the topics and payloads that reach
// the bus and the mesh, the one-time switch to per-MAC rate control, and the two speed
// handlers with good and bad payloads.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/netctrl.h"
#include "platform/cfg.h"
#include "platform/host/cfg_admin.h"
#include "sentrad/acct_list.h"
#include "sentrad/limits.h"
#include "tests/support/device.h"
#include "tests/support/sentrad_core.h"

namespace {

using sentrad_test::account_t;
using sentrad_test::lines_t;
using sentrad_test::online_t;

class LimitsTest : public sentrad_test::SentradCoreTest {
protected:
    // Calls a bus handler with a text payload and its terminating NUL, as the bus hands it.
    static void call(void (*handler)(const char *, void *, unsigned int), const char *topic, const std::string &text)
    {
        std::string copy = text;
        handler(topic, &copy[0], (unsigned int)copy.size() + 1);
    }

    // The speeds a login of the account gets from the account list, as "up~down".
    static std::string listed_speeds(int id)
    {
        for (const row_ptr &row : acct_list)
            if (row->id == id)
                return std::to_string(row->values[AUTH_ACCT_COL_UP_SPEED].i) + "~" +
                       std::to_string(row->values[AUTH_ACCT_COL_DOWN_SPEED].i);
        return "(not listed)";
    }
};

TEST_F(LimitsTest, ModuleNamesAndRequestForms)
{
    EXPECT_STREQ(api_module_id2name(0), "DBG");
    EXPECT_STREQ(api_module_id2name(4), "PPPOE_SERVER");
    EXPECT_STREQ(api_module_id2name(48), "CONNECT_LIMIT");
    EXPECT_STREQ(api_module_id2name(54), "TC");
    EXPECT_STREQ(api_module_id2name(63), "SERVICE");
    EXPECT_STREQ(api_module_id2name(64), "64");
    EXPECT_STREQ(api_module_id2name(-1), "-1");

    add_conn_limit("192.168.0.20", 200);
    del_conn_limit("192.168.0.20");
    set_qos_by_mac("AA:BB:CC:DD:EE:FF", 512, -1);
    netctrl_requestf(NETCTRL_MODULE_PPPOE_SERVER, NETCTRL_MODULE_PPPOES_OP_USER_ADD, ",order=%d", 7);
    netctrl_request(NETCTRL_MODULE_CONNECT_LIMIT, NETCTRL_MODULE_CONN_LIMIT_OP_CLR_IP, "");
    EXPECT_EQ(sent(), (lines_t{
                          "api.connect_limit op=10,string_info=192.168.0.20~200<NUL>",
                          "mesh/out/api.connect_limit op=10,string_info=192.168.0.20~200<NUL>",
                          "api.connect_limit op=11,string_info=192.168.0.20<NUL>",
                          "mesh/out/api.connect_limit op=11,string_info=192.168.0.20<NUL>",
                          "api.tc op=4,string_info=AA:BB:CC:DD:EE:FF~512~-1<NUL>",
                          "mesh/out/api.tc op=4,string_info=AA:BB:CC:DD:EE:FF~512~-1<NUL>",
                          "api.pppoe_server op=9,order=7<NUL>",
                          "mesh/out/api.pppoe_server op=9,order=7<NUL>",
                          "api.connect_limit op=12<NUL>",
                          "mesh/out/api.connect_limit op=12<NUL>",
                      }));
}

TEST_F(LimitsTest, LongPayloadsAreCutForTheMeshAndTheBuffer)
{
    struct {
        size_t field;   // characters of string_info
        size_t on_bus;  // characters published (without the NUL)
        size_t on_mesh; // characters handed to the mesh
    } const cases[] = {
        {491, 509, 509}, // "op=11,string_info=" and the field
        {493, 511, 511},
        {494, 512, 511},
        {2000, 1023, 511}, // the payload buffer's 1024 bytes
    };
    for (const auto &c : cases) {
        std::string field(c.field, 'x');
        netctrl_requestf(NETCTRL_MODULE_CONNECT_LIMIT, NETCTRL_MODULE_CONN_LIMIT_OP_DEL_IP, ",string_info=%s",
                         field.c_str());
        lines_t got = sent();
        ASSERT_EQ(got.size(), 2u) << c.field;
        const std::string bus_text = "op=11,string_info=" + field;
        EXPECT_EQ(got[0], "api.connect_limit " + bus_text.substr(0, c.on_bus) + "<NUL>") << c.field;
        EXPECT_EQ(got[1], "mesh/out/api.connect_limit " + bus_text.substr(0, c.on_mesh) + "<NUL>") << c.field;
    }
}

TEST_F(LimitsTest, FirstRateRuleSwitchesToPerMacControlOnce)
{
    prod_cfm_set_int_val("qos.en", 0);
    prod_cfm_set_int_val("qos.auto.en", 1);
    ASSERT_EQ(cfg_admin_get(cfg_area::saved, "qos.mac"), std::nullopt);

    set_qos_by_mac("AA:BB:CC:DD:EE:01", 100, 200);
    for (cfg_area area : {cfg_area::running, cfg_area::saved}) {
        SCOPED_TRACE(cfg_area_name(area));
        EXPECT_EQ(cfg_admin_get(area, "qos.en"), "1");
        EXPECT_EQ(cfg_admin_get(area, "qos.auto.en"), "0");
        EXPECT_EQ(cfg_admin_get(area, "qos.mac"), "1");
    }

    // A later rule neither writes nor commits: a change made since stays uncommitted.
    ASSERT_TRUE(cfg_admin_set(cfg_area::running, "qos.en", "5"));
    set_qos_by_mac("AA:BB:CC:DD:EE:02", 100, 200);
    EXPECT_EQ(cfg_admin_get(cfg_area::running, "qos.en"), "5");
    EXPECT_EQ(cfg_admin_get(cfg_area::saved, "qos.en"), "1");
    EXPECT_EQ(sent().size(), 4u); // both rules went out all the same
}

TEST_F(LimitsTest, SpeedChangeOfOneDirectionResendsTheAccountsRules)
{
    int acct = add_account(account_t("fast").speed(100, 200));
    int other = add_account(account_t("slow").speed(10, 20));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(other));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03").of(acct));
    reload_account(nullptr, nullptr, 0);

    // The MAC address is matched in upper case; down -1 keeps the old download rate.
    call(upd_speed, "auth.update.speed", "aa:bb:cc:dd:ee:03~150~-1");
    EXPECT_EQ(acct_int(acct, AUTH_ACCT_COL_UP_SPEED), 150);
    EXPECT_EQ(acct_int(acct, AUTH_ACCT_COL_DOWN_SPEED), 200);
    EXPECT_EQ(acct_int(other, AUTH_ACCT_COL_UP_SPEED), 10);
    // The next login of the account is given the new speeds.
    EXPECT_EQ(listed_speeds(acct), "150~200");
    EXPECT_EQ(listed_speeds(other), "10~20");
    EXPECT_EQ(sent(), (lines_t{
                          "mesh/out/auth.update.speed aa:bb:cc:dd:ee:03~150~-1<NUL>",
                          "api.tc op=4,string_info=AA:BB:CC:DD:EE:01~150~200<NUL>",
                          "mesh/out/api.tc op=4,string_info=AA:BB:CC:DD:EE:01~150~200<NUL>",
                          "api.tc op=4,string_info=AA:BB:CC:DD:EE:03~150~200<NUL>",
                          "mesh/out/api.tc op=4,string_info=AA:BB:CC:DD:EE:03~150~200<NUL>",
                      }));

    call(upd_speed, "auth.update.speed", "AA:BB:CC:DD:EE:02~-1~0");
    EXPECT_EQ(acct_int(other, AUTH_ACCT_COL_UP_SPEED), 10);
    EXPECT_EQ(acct_int(other, AUTH_ACCT_COL_DOWN_SPEED), 0);
    EXPECT_EQ(listed_speeds(other), "10~0");
    EXPECT_EQ(sent(), (lines_t{
                          "mesh/out/auth.update.speed AA:BB:CC:DD:EE:02~-1~0<NUL>",
                          "api.tc op=4,string_info=AA:BB:CC:DD:EE:02~10~0<NUL>",
                          "mesh/out/api.tc op=4,string_info=AA:BB:CC:DD:EE:02~10~0<NUL>",
                      }));
}

TEST_F(LimitsTest, SpeedChangeThatFindsNoAccountIsOnlyForwarded)
{
    int acct = add_account(account_t("fast").speed(100, 200));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(0)); // a one-key login

    for (const char *text : {
             "AA:BB:CC:DD:EE:09~1~2", // not on line
             "AA:BB:CC:DD:EE:02~1~2", // on line without an account
             "AA:BB:CC:DD:EE:01~1",   // a field missing
             "AA:BB:CC:DD:EE:01~x~2", // not a number
             "AA:BB:CC:DD:EE:01~~2",
             "AA:BB:CC:DD:EE:010~1~2", // MAC address over its width
             "~1~2",
             "",
         }) {
        SCOPED_TRACE(text);
        call(upd_speed, "auth.update.speed", text);
        EXPECT_EQ(sent(), lines_t{"mesh/out/auth.update.speed " + std::string(text) + "<NUL>"});
    }
    EXPECT_EQ(acct_int(acct, AUTH_ACCT_COL_UP_SPEED), 100);
    EXPECT_EQ(acct_int(acct, AUTH_ACCT_COL_DOWN_SPEED), 200);
}

TEST_F(LimitsTest, SpeedOfAllUsersSetsTheirAccountsWithoutRules)
{
    int a = add_account(account_t("a").speed(1, 2));
    int b = add_account(account_t("b").speed(3, 4));
    int idle = add_account(account_t("idle").speed(5, 6));
    reload_account(nullptr, nullptr, 0);

    // Nobody on line: nothing changes and nothing is forwarded.
    call(upd_all_speed, "auth.update.speed.all", "300~400");
    EXPECT_EQ(sent(), lines_t{});
    EXPECT_EQ(acct_int(a, AUTH_ACCT_COL_UP_SPEED), 1);

    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(a));
    add_online(online_t("192.168.0.22", "AA:BB:CC:DD:EE:02").of(b));
    add_online(online_t("192.168.0.23", "AA:BB:CC:DD:EE:03").of(a));
    add_online(online_t("192.168.0.24", "AA:BB:CC:DD:EE:04").of(0));

    for (const char *bad : {"300", "x~400", "300~", "~400", ""}) {
        call(upd_all_speed, "auth.update.speed.all", bad);
        EXPECT_EQ(sent(), lines_t{}) << bad;
    }
    EXPECT_EQ(acct_int(a, AUTH_ACCT_COL_UP_SPEED), 1);

    // Whatever the signs, and without a rate rule until the next login.
    call(upd_all_speed, "auth.update.speed.all", "-5~400");
    EXPECT_EQ(sent(), lines_t{"mesh/out/auth.update.speed.all -5~400<NUL>"});
    for (int id : {a, b}) {
        EXPECT_EQ(acct_int(id, AUTH_ACCT_COL_UP_SPEED), -5) << id;
        EXPECT_EQ(acct_int(id, AUTH_ACCT_COL_DOWN_SPEED), 400) << id;
    }
    EXPECT_EQ(acct_int(idle, AUTH_ACCT_COL_UP_SPEED), 5);
    EXPECT_EQ(acct_int(idle, AUTH_ACCT_COL_DOWN_SPEED), 6);
    // The next logins of those accounts are given the new speeds.
    EXPECT_EQ(listed_speeds(a), "-5~400");
    EXPECT_EQ(listed_speeds(b), "-5~400");
    EXPECT_EQ(listed_speeds(idle), "5~6");
}

// Bad payloads as other services could send them over the bus, texts without their NUL
// and account ids shorter than 4 bytes among them: the handlers run on the bus thread,
// forward what they always forward and change nothing.
TEST_F(LimitsTest, BadPayloadsOnTheBusChangeNothing)
{
    int acct = add_account(account_t("fast").speed(100, 200));
    add_online(online_t("192.168.0.21", "AA:BB:CC:DD:EE:01").of(acct));
    static std::atomic<int> done{0};
    loop_.stop();
    subscribe_topics();
    verezar_subscribe("test.done", [](const char *, void *, unsigned int) { done++; });
    loop_.start();
    ASSERT_TRUE(loop_.wait_ready());

    int32_t id = acct;
    const std::string short_id(reinterpret_cast<const char *>(&id), 2);
    const std::string many(5000, '~');
    const struct {
        const char *topic;
        std::string payload;
        lines_t forwarded;
    } cases[] = {
        {"auth.update.speed", "AA:BB:CC:DD:EE:01~7", {"mesh/out/auth.update.speed AA:BB:CC:DD:EE:01~7"}},
        {"auth.update.speed", "AA:BB:CC:DD:EE:01~7~x", {"mesh/out/auth.update.speed AA:BB:CC:DD:EE:01~7~x"}},
        {"auth.update.speed", many, {"mesh/out/auth.update.speed " + many}},
        {"auth.update.speed.all", "7", {}},
        {"auth.update.speed.all", "7~", {}},
        {"auth.update.speed.all", "seven~8", {}},
        {"auth.user.kick.id", short_id.substr(0, 1) + short_id + "", {}},
        {"auth.user.kick.id", "", {}},
        // Forwarded by the update and again by the account list's reload.
        {"auth.update.account", short_id,
         {sentrad_test::shown({"mesh/out/auth.update.account", short_id}),
          sentrad_test::shown({"mesh/out/auth.update.account", short_id})}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic + std::string(" ") + std::to_string(c.payload.size()) + " bytes");
        int before = done;
        ASSERT_TRUE(client_->publish(c.topic, c.payload));
        ASSERT_TRUE(client_->publish("test.done", ""));
        ASSERT_TRUE(test_device::wait_until([&] { return done > before; }));
        lines_t got;
        const std::string itself = c.topic + std::string(" ");
        for (const std::string &line : sent())
            if (line != c.topic && line.compare(0, itself.size(), itself) != 0)
                got.push_back(line);
        EXPECT_EQ(got, c.forwarded);
    }
    EXPECT_EQ(acct_int(acct, AUTH_ACCT_COL_UP_SPEED), 100);
    EXPECT_EQ(acct_int(acct, AUTH_ACCT_COL_DOWN_SPEED), 200);
    EXPECT_EQ(online_ips(), lines_t{"192.168.0.21"});
    EXPECT_EQ(kernel_calls(), lines_t{});
}

} // namespace
