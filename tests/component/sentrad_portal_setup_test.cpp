// Portal set-up of sentrad in a simulated device: what reaches the module stand-in, the
// stand-in commands' records (insmod, rmmod, ifconfig, arping), the portal alias, the DNS
// answers and the log.  The handlers are called here directly, as the bus thread would.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/db_owner.h"
#include "platform/host/cfg_admin.h"
#include "platform/util.h"
#include "sentrad/adapter.h"
#include "sentrad/portal.h"
#include "sentrad/sentrad.h"
#include "tables/account.h"
#include "tables/email.h"
#include "tables/host_mac.h"
#include "tables/online.h"
#include "tables/smsuser.h"
#include "tables/white.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"

namespace {

using lines_t = std::vector<std::string>;
using test_device::read_text;
using test_device::wait_until;

// cJSON prints into memory it allocates, so the pointer is given cJSON_free as its deleter. A
// missing member arrives as a null item, prints as null and becomes "(null)", which keeps it
// distinct from an empty list, "[]".
std::string compact(const cJSON *item)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text ? text.get() : "(null)";
}

// The alias address in dotted form, "" when the alias has none.
std::string alias_address()
{
    // Zero stands for no address. Any other value goes into s_addr unconverted, so it has to be in
    // network byte order already.
    uint32_t address = ifaddrs_get_interface_addr("br0:pt");
    if (address == 0)
        return "";
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr in;
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// A recorded module call by its name, and the list it names for the white-list calls.
std::string call_name(const std::string &call)
{
    // Without a space, find gives npos, and substr(0, npos) is the whole call: a call recorded
    // without an argument is returned as it is.
    size_t space = call.find(' ');
    std::string name = call.substr(0, space);
    if (space == std::string::npos)
        return name;
    // The text after the space is parsed as JSON. For example, km_portal_add_white_list
    // {"Type":["Url"],...} becomes "km_portal_add_white_list Url", while an argument that has no
    // Type list, such as a plain number, leaves just the name.
    portal_json doc(cJSON_Parse(call.c_str() + space + 1));
    const cJSON *type = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "Type"), 0);
    return cJSON_IsString(type) ? name + " " + type->valuestring : name;
}

// Keeps the order of the lines. A line shorter than the prefix does not match, because compare
// then sees unequal lengths.
lines_t matching(const lines_t &lines, const std::string &prefix)
{
    lines_t out;
    for (const std::string &line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

class PortalSetupTest : public test_device::DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // A skip inside the base SetUp only leaves that function, so it has to be checked here
        // before anything is built on the device.
        if (IsSkipped())
            return;
        ASSERT_TRUE(module.prepare());
        ASSERT_TRUE(open_tables());
        dev.set_config("portal.enable", "1");
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped or failed SetUp too, so this can run with the
        // module never loaded. It comes before the base class takes the device down.
        module.remove();
        DeviceTest::TearDown();
    }

    // A member of the module's state, compact.
    std::string held(const char *member)
    {
        // The state is fetched anew at each call, so two calls around a handler show what it
        // changed. "(not loaded)" means there is no module, "(null)" that the module has no such
        // member.
        portal_json state = module.state();
        return state ? compact(cJSON_GetObjectItem(state.get(), member)) : "(not loaded)";
    }
    std::string held_white(const char *type)
    {
        portal_json state = module.state();
        // The white lists sit one level down, under "White", keyed by type: "Url", "Ip" and so on.
        return state ? compact(cJSON_GetObjectItem(cJSON_GetObjectItem(state.get(), "White"), type)) : "(not loaded)";
    }
    std::string hosts_file() { return read_text(dev.path("/etc/hosts.portal")); }

    portal_module_fixture module;
};

// Twelve entries stay configured throughout while only the count changes. Going from 10 sent to 3
// and then to 0 also shows that entries of an earlier round do not linger, and a negative count
// acts like zero.
TEST_F(PortalSetupTest, UrlWhiteListSendsAtMostTenEntries)
{
    ASSERT_TRUE(module.load());
    for (int i = 0; i < 12; i++)
        dev.set_config("portal.urlwl" + std::to_string(i), "u" + std::to_string(i) + ".example");
    const struct {
        const char *num;
        int sent;
    } cases[] = {{"12", 10}, {"3", 3}, {"0", 0}, {"10", 10}, {"-2", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("portal.urlwl.num ") + c.num);
        dev.set_config("portal.urlwl.num", c.num);
        // Forgets the calls of the round before, so that calls[0] below is the first call of this
        // reset.
        ASSERT_EQ(module.portalmod({"clear-calls"}), 0);
        reset_url_white_list(nullptr, nullptr, 0);
        // Builds the list as compact JSON; for 3 entries it is
        // ["u0.example","u1.example","u2.example"].
        std::string expected = "[";
        for (int i = 0; i < c.sent; i++)
            expected += std::string(i ? "," : "") + "\"u" + std::to_string(i) + ".example\"";
        EXPECT_EQ(held_white("Url"), expected + "]");
        // The list is cleared first, then each entry goes alone.
        lines_t calls = module.calls();
        // Has to be fatal, as the next check reads calls[0].
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], R"(km_portal_clear_white_list {"Type":["Url"],"Url":[]})");
        EXPECT_EQ(matching(calls, "km_portal_add_white_list").size(), (size_t)c.sent);
    }
}

TEST_F(PortalSetupTest, UrlLongerThanItsWidthIsLeftOut)
{
    ASSERT_TRUE(module.load());
    // The refused URL has 257 characters and sits between two good ones, so the test also shows
    // that the loop goes on after leaving one out.
    std::string too_long(257, 'a');
    dev.set_config("portal.urlwl.num", "3");
    dev.set_config("portal.urlwl0", "first.example");
    dev.set_config("portal.urlwl1", too_long);
    dev.set_config("portal.urlwl2", "third.example");
    testing::internal::CaptureStderr();
    reset_url_white_list(nullptr, nullptr, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(held_white("Url"), R"(["first.example","third.example"])");
    EXPECT_NE(log.find("Invalid url " + too_long), std::string::npos) << log;
}

TEST_F(PortalSetupTest, RedirectEntriesAreNumberedFromOneAndOnlyWholeOnesAreSent)
{
    ASSERT_TRUE(module.load());
    dev.set_config("lan.portal_ip", "192.168.0.254");
    // With a count of 5 the entries read are list1 to list5. list0 and list6 are well formed, so
    // they would turn up in the module's list if the numbering were off by one at either end.
    dev.set_config("portal.redirect.listnum", "5");
    dev.set_config("portal.redirect.list0", "1;br9;never.html");
    dev.set_config("portal.redirect.list1", "80;br0;a.html");
    // Three ways of not being whole: no separator at all, two fields instead of three, and three
    // fields whose interface name has 30 characters, more than the 15 Linux allows.
    dev.set_config("portal.redirect.list2", "garbage");
    dev.set_config("portal.redirect.list3", "81;br1");
    dev.set_config("portal.redirect.list4", "82;" + std::string(30, 'i') + ";c.html");
    dev.set_config("portal.redirect.list5", "8080;wlan0;b.html");
    dev.set_config("portal.redirect.list6", "83;br6;beyond.html");
    testing::internal::CaptureStderr();
    reset_redirect_cfg(nullptr, nullptr, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(held("InterfaceAuthInfo"),
              R"([{"RedirectPort":80,"Interface":"br0","Ip":"192.168.0.254","Url":"a.html"},)"
              R"({"RedirectPort":8080,"Interface":"wlan0","Ip":"192.168.0.254","Url":"b.html"}])");
    // The start of each refused entry is enough to find its line; "82;iiii" stands for the one
    // with the long interface name.
    for (const char *bad : {"garbage", "81;br1", "82;iiii"})
        EXPECT_NE(log.find(std::string("Invalid info ") + bad), std::string::npos) << bad << "\n" << log;
    EXPECT_EQ(log.find("br9"), std::string::npos) << log;

    // None configured: the module's entries are cleared and none added.
    dev.set_config("portal.redirect.listnum", "0");
    ASSERT_EQ(module.portalmod({"clear-calls"}), 0);
    reset_redirect_cfg(nullptr, nullptr, 0);
    EXPECT_EQ(held("InterfaceAuthInfo"), "[]");
    // Comparing the whole record, not just its start, proves that no add call followed the clear.
    EXPECT_EQ(module.calls(), lines_t{"km_portal_clear_interface_auth_info"});
}

TEST_F(PortalSetupTest, EnabledRestartReloadsTheModuleAndFillsIt)
{
    // A module still holding a user from before.
    ASSERT_TRUE(module.load());
    kernel_add_portal_user("192.168.0.77");
    // Makes sure the old module really holds the user; otherwise the empty list after the restart
    // would prove nothing.
    ASSERT_NE(held("Users"), "[]");

    // Columns not set here stay zeroed. The entry is of the IP type, so the Ip list gets one add
    // call after its clear, while the Mac list is only cleared.
    db_val_t white[AUTH_WHITE_COL_NUM] = {};
    white[AUTH_WHITE_COL_ENABLED] = db_int(1);
    white[AUTH_WHITE_COL_TYPE] = db_int(AUTH_WHITE_IP);
    white[AUTH_WHITE_COL_ADDR] = db_str("192.168.0.9");
    white[AUTH_WHITE_COL_REMARK] = db_str("");
    ASSERT_TRUE(g_white_tb->add(g_white_tb, white));
    dev.set_config("lan.portal_ip", "192.168.0.254");
    dev.set_config("portal.urlwl.num", "1");
    dev.set_config("portal.urlwl0", "free.example");
    dev.set_config("portal.etime", "7200");
    dev.set_config("portal.agingTime", "300");
    dev.set_config("portal.redirect.listnum", "1");
    dev.set_config("portal.redirect.list1", "8080;br0;portal.html");
    // Starts from 0 so that the 1 read at the end can only have been set by the restart.
    kernel_set_portal_reset_flag(0);
    dev.clear_commands();

    restart_service(nullptr, nullptr, 0);

    lines_t commands = dev.commands();
    // Guards the range of three taken from the front of the list just below.
    ASSERT_GE(commands.size(), 3u);
    // The old module must go before the new one is inserted, and the alias follows. Only the first
    // three commands are compared; later ones are left open.
    EXPECT_EQ(lines_t(commands.begin(), commands.begin() + 3),
              (lines_t{"rmmod portal", "insmod /lib/modules/portal.ko", "ifconfig br0:pt 192.168.0.254"}));
    // What the new module received, in order.
    lines_t names;
    for (const std::string &call : module.calls())
        names.push_back(call_name(call));
    // The order is part of the check: URLs go in before the portal is enabled, and the user list
    // is cleared last. A change of order in restart_service() shows up here even if the final
    // state is the same.
    EXPECT_EQ(names, (lines_t{"km_portal_clear_white_list Url", "km_portal_add_white_list Url", "km_portal_enable",
                              "km_portal_accesspoint_auth_enable", "km_portal_clear_white_list Ip",
                              "km_portal_add_white_list Ip", "km_portal_clear_white_list Mac",
                              "km_portal_set_expire_time", "km_portal_set_aging_time",
                              "km_portal_clear_interface_auth_info", "km_portal_add_interface_auth_info",
                              "km_portal_clear_auth_user"}));
    portal_json state = module.state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(state.get(), "Enabled")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(state.get(), "AccessPointAuth")));
    EXPECT_EQ(held("ExpireTime"), "7200");
    EXPECT_EQ(held("AgingTime"), "300");
    EXPECT_EQ(held("Users"), "[]");
    EXPECT_EQ(held_white("Ip"), R"(["192.168.0.9"])");
    EXPECT_EQ(held_white("Url"), R"(["free.example"])");
    EXPECT_EQ(held("InterfaceAuthInfo"),
              R"([{"RedirectPort":8080,"Interface":"br0","Ip":"192.168.0.254","Url":"portal.html"}])");
    EXPECT_EQ(get_reset_flag(), 1);
    EXPECT_EQ(alias_address(), "192.168.0.254");
    // One line for each of the two names, address first, in the order of portal_host_names.
    EXPECT_EQ(hosts_file(), std::string("192.168.0.254 ") + portal_host_names[0] + "\n192.168.0.254 " +
                                portal_host_names[1] + "\n");
}

TEST_F(PortalSetupTest, UnusablePortalAddressSetsNoAliasNorDnsButTheRestGoesOn)
{
    const struct {
        const char *value; // null: unset
        bool logged;
    } cases[] = {
        {nullptr, false},
        {"1.2.3", true},
        {"192.168.0.254; touch /tmp/portal-injected", true},
        {"192.168.000.254", true},
        {"portal.example", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            dev.set_config("lan.portal_ip", c.value);
        else
            cfg_admin_unset(cfg_area::running, "lan.portal_ip");
        dev.set_config("portal.etime", "600");
        dev.set_config("portal.redirect.listnum", "1");
        dev.set_config("portal.redirect.list1", "80;br0;a.html");
        dev.clear_commands();
        testing::internal::CaptureStderr();
        restart_service(nullptr, nullptr, 0);
        std::string log = testing::internal::GetCapturedStderr();

        // The whole list is compared, so an ifconfig call of any kind would fail the test.
        EXPECT_EQ(dev.commands(), (lines_t{"rmmod portal", "insmod /lib/modules/portal.ko"}));
        EXPECT_EQ(alias_address(), "");
        EXPECT_EQ(hosts_file(), "");
        // Works both ways: the line must be there for the bad values and must be absent for the
        // unset one.
        EXPECT_EQ(log.find("Invalid lan.portal_ip") != std::string::npos, c.logged) << log;
        // The module is filled all the same; the entries carry no address.
        EXPECT_EQ(held("ExpireTime"), "600");
        EXPECT_EQ(held("InterfaceAuthInfo"), R"([{"RedirectPort":80,"Interface":"br0","Ip":"","Url":"a.html"}])");
        EXPECT_EQ(get_reset_flag(), 1);
    }
    // The file would exist if the text after the semicolon had been run by a shell.
    EXPECT_NE(access("/tmp/portal-injected", F_OK), 0);
}

TEST_F(PortalSetupTest, DisabledRestartRemovesTheModuleTakesTheAliasDownAndDropsEveryone)
{
    dev.set_config("lan.portal_ip", "192.168.0.254");
    // An enabled restart first, so that the disabled one has a module and an alias to take away.
    restart_service(nullptr, nullptr, 0);
    ASSERT_EQ(alias_address(), "192.168.0.254");
    kernel_add_portal_user("192.168.0.20");
    db_val_t user[OL_COL_NUM] = {};
    user[AUTH_OL_COL_TYPE] = db_str("Web");
    user[AUTH_OL_COL_USERNAME] = db_str("guest");
    user[AUTH_OL_COL_MAC] = db_str("AA:BB:CC:DD:EE:01");
    user[AUTH_OL_COL_IP] = db_str("192.168.0.20");
    user[AUTH_OL_COL_INTF] = db_str("br0");
    user[AUTH_OL_COL_START_TIME] = db_str("2024-03-05 10:00:00");
    // One online user and one e-mail account are enough to tell an emptied table from an untouched
    // one.
    ASSERT_TRUE(g_online_tb->add(g_online_tb, user));
    db_val_t email[EMAIL_COL_NUM] = {};
    email[EMAIL_COL_ACCOUNT] = db_str("guest@example.com");
    email[EMAIL_COL_CODE] = db_str("1234");
    ASSERT_TRUE(g_emailuser_tb->add(g_emailuser_tb, email));

    dev.set_config("portal.enable", "0");
    dev.clear_commands();
    restart_service(nullptr, nullptr, 0);

    // Compared in full: no insmod may follow the rmmod when the portal is off.
    EXPECT_EQ(dev.commands(), (lines_t{"rmmod portal", "ifconfig br0:pt down"}));
    EXPECT_FALSE(module.state()) << "the module is still loaded";
    EXPECT_EQ(alias_address(), "");
    EXPECT_EQ(g_emailuser_tb->count(g_emailuser_tb), 0);
    EXPECT_EQ(g_online_tb->count(g_online_tb), 0);
}

// A temporary pass is for a client's IPv4 address or its MAC address; anything else is
// refused with a line and never reaches the module.
TEST_F(PortalSetupTest, TemporaryPassReachesTheModule)
{
    ASSERT_TRUE(module.load());
    auto pass = [](const std::string &text) {
        std::string payload = text;
        testing::internal::CaptureStderr();
        // The handler takes a writable buffer, hence the copy. The length counts the closing NUL,
        // so the empty text is passed as one byte rather than as no payload.
        set_temp_pass_mac("portal.temp.pass.mac", &payload[0], (unsigned int)payload.size() + 1);
        return testing::internal::GetCapturedStderr();
    };
    for (const char *good : {"192.168.0.31", "02:00:00:00:00:41", "02-aa-bb-cc-dd-42"})
        EXPECT_EQ(pass(good).find("Invalid address"), std::string::npos) << good;
    // The module reports the passes sorted, not in the order given, and MAC addresses in upper
    // case with colons: 02-aa-bb-cc-dd-42 comes back as 02:AA:BB:CC:DD:42. They too are listed
    // under "Ip".
    EXPECT_EQ(held("Users"), R"([{"Ip":"02:00:00:00:00:41","Temp":true},{"Ip":"02:AA:BB:CC:DD:42","Temp":true},)"
                             R"({"Ip":"192.168.0.31","Temp":true}])");
    // Covers an empty text, text or a newline after a good address, a part above 255, five and
    // seven groups instead of six, and mixed separators.
    for (const char *bad : {"", "192.168.0.32,op=1", "192.168.0.256", "192.168.0.33\n", "AA:BB:CC:DD:EE",
                            "AA:BB:CC:DD:EE:FF:00", "AA:BB:CC-DD:EE:FF", "bb,op=77,x=1", "AA:BB:CC:DD:EE:FF\n"}) {
        std::string log = pass(bad);
        EXPECT_NE(log.find("Invalid address"), std::string::npos) << bad << ": " << log;
    }
    // The same list as before the refused texts, so none of them added or changed an entry.
    EXPECT_EQ(held("Users"), R"([{"Ip":"02:00:00:00:00:41","Temp":true},{"Ip":"02:AA:BB:CC:DD:42","Temp":true},)"
                             R"({"Ip":"192.168.0.31","Temp":true}])");
}

TEST_F(PortalSetupTest, ArpAnnouncementOnlyOnTheMainRouterNodeWithTheAliasUp)
{
    ASSERT_EQ(system("ip addr add 192.168.0.254/24 dev br0 label br0:pt"), 0);
    ASSERT_EQ(alias_address(), "192.168.0.254");
    const std::string announcement = "arping -bUAc1 -Ibr0 -s192.168.0.254 255.255.255.255";
    // Each case differs from the announcing set-up (enabled, role 0, mode 0, alias up) in a single
    // point, so a wrong announcement can be traced to one condition.
    const struct {
        const char *what;
        const char *enable, *role, *mode;
        bool alias;
    } silent[] = {
        {"portal off", "0", "0", "0", true},
        {"mesh node of role 1", "1", "1", "0", true},
        {"access-point mode", "1", "0", "1", true},
        {"no alias", "1", "0", "0", false},
    };
    for (const auto &c : silent) {
        SCOPED_TRACE(c.what);
        dev.set_config("portal.enable", c.enable);
        dev.set_config("mesh.mode", c.mode);
        // The role is written to the tmp area, unlike the other settings here, which go through
        // set_config.
        ASSERT_TRUE(cfg_admin_set(cfg_area::tmp, "mesh.role", c.role));
        if (!c.alias) {
            ASSERT_EQ(system("ip addr del 192.168.0.254/24 dev br0 label br0:pt"), 0);
        }
        portal_arping(nullptr, nullptr, 0);
        // Puts the alias back, as the announcement after the loop needs its address.
        if (!c.alias) {
            ASSERT_EQ(system("ip addr add 192.168.0.254/24 dev br0 label br0:pt"), 0);
        }
    }
    // Then the one case that announces; the command runs in the background.  Anything the
    // cases above started would be recorded by now as well.
    dev.set_config("portal.enable", "1");
    dev.set_config("mesh.mode", "0");
    ASSERT_TRUE(cfg_admin_set(cfg_area::tmp, "mesh.role", "0"));
    portal_arping(nullptr, nullptr, 0);
    ASSERT_TRUE(wait_until([&] { return !matching(dev.commands(), "arping").empty(); }));
    // Leaves time for a second arping to be recorded. The check below wants exactly one line, so a
    // late one from a silent case or a doubled announcement fails it.
    usleep(200 * 1000);
    EXPECT_EQ(matching(dev.commands(), "arping"), lines_t{announcement});
}

TEST_F(PortalSetupTest, SettingsOutsideTheirRangeReadAsTheDefault)
{
    const struct {
        const char *webauth;
        int expected;
    } web[] = {{"0", 1}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 1}, {"-1", 1}, {"x", 1}};
    // 1 to 4 are taken as they are; 0, 5, -1 and text that is not a number all read as 1.
    for (const auto &c : web) {
        dev.set_config("portal.webauth.type", c.webauth);
        EXPECT_EQ(get_web_auth_type(), c.expected) << "portal.webauth.type " << c.webauth;
    }
    const struct {
        const char *enable, *type;
        int expected;
    } ad[] = {{"0", "1", 0}, {"1", "0", 0}, {"1", "1", 1}, {"1", "2", 2}, {"1", "3", 3}, {"1", "4", 0}, {"7", "2", 2}};
    // The type counts only while ad.enable is not 0, and 7 switches it on just as 1 does. A type
    // outside 1 to 3 reads as 0, the same as switched off.
    for (const auto &c : ad) {
        dev.set_config("ad.enable", c.enable);
        dev.set_config("ad.type", c.type);
        EXPECT_EQ(portal_get_ad_type(), c.expected) << "ad.enable " << c.enable << ", ad.type " << c.type;
    }
}

} // namespace
