// The kernel portal adapter of sentrad against the portal module stand-in: the calls and
// documents that reach the module, and the log lines of each refusal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sentrad/adapter.h"
#include "tests/support/portal_module.h"
#include "tests/support/temp_device_root.h"

namespace {

using lines_t = std::vector<std::string>;

// Debug lines of both log modules and the JSON trace are on; levels are read on first use.
const bool levels_set = setenv("DEBUG_LEVELS", "sentrad=3,portal=4,json=3", 1) == 0;

// The log lines of `stderr_text` as "<module> <function>: <message>".
lines_t log_lines(const std::string &stderr_text)
{
    lines_t lines;
    size_t pos = 0;
    while (pos < stderr_text.size()) {
        size_t nl = stderr_text.find('\n', pos);
        std::string line = stderr_text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? stderr_text.size() : nl + 1;
        size_t start = line.find("] ");
        size_t colon = start == std::string::npos ? start : line.find(':', start);
        size_t text = colon == std::string::npos ? colon : line.find(": ", colon);
        if (text != std::string::npos)
            lines.push_back(line.substr(start + 2, colon - start - 2) + ": " + line.substr(text + 2));
    }
    return lines;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

std::string compact(const cJSON *item)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text ? text.get() : "(null)";
}

portal_rd_info_t rd_info(int port, const char *ifname, const char *ip, const char *url)
{
    portal_rd_info_t info = {};
    info.redirectPort = port;
    snprintf(info.ifname, sizeof info.ifname, "%s", ifname);
    info.ip = ip;
    snprintf(info.url, sizeof info.url, "%s", url);
    return info;
}

// While one is alive every cJSON allocation fails.
struct no_json_memory {
    no_json_memory()
    {
        cJSON_Hooks hooks = {[](size_t) -> void * { return nullptr; }, &free};
        cJSON_InitHooks(&hooks);
    }
    ~no_json_memory() { cJSON_InitHooks(nullptr); }
};

class KernelAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(levels_set);
        ASSERT_TRUE(module_.prepare());
        ASSERT_TRUE(module_.load());
    }
    void TearDown() override { module_.remove(); }

    // Runs `body`; the log lines it wrote, and its JSON trace in `trace` when given.
    lines_t logged(const std::function<void()> &body, std::string *trace = nullptr)
    {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        body();
        std::string out = testing::internal::GetCapturedStdout();
        if (trace)
            *trace = out;
        return log_lines(testing::internal::GetCapturedStderr());
    }
    // The calls the module received since the last look.
    lines_t new_calls()
    {
        lines_t calls = module_.calls();
        module_.portalmod({"clear-calls"});
        return calls;
    }
    std::string state_of(const char *member) { return compact(cJSON_GetObjectItem(module_.state().get(), member)); }

    portal_module_fixture module_;
};

TEST_F(KernelAdapterTest, WhiteListPushes)
{
    const char *ips[] = {"10.0.0.8", "10.0.0.300", "10.0.0.9"}; // the module refuses the middle one
    std::string trace;
    lines_t lines = logged([&] { kernel_upd_white_ip(ips, 3); }, &trace);
    EXPECT_EQ(new_calls(), (lines_t{
                               R"(km_portal_clear_white_list {"Type":["Ip"],"Ip":[]})",
                               R"(km_portal_add_white_list {"Type":["Ip"],"Ip":["10.0.0.8"]})",
                               R"(km_portal_add_white_list {"Type":["Ip"],"Ip":["10.0.0.300"]} -> failed)",
                               R"(km_portal_add_white_list {"Type":["Ip"],"Ip":["10.0.0.9"]})",
                           }));
    EXPECT_EQ(lines, (lines_t{
                         "sentrad kernel_upd_portal_white_ip: update white (num=3)",
                         "sentrad kernel_upd_portal_white_ip: km_portal_add_white_list failed!",
                     }));
    EXPECT_EQ(count_of(trace, " >>>> [json] "), 4u); // the clear and each add
    EXPECT_EQ(count_of(trace, " kernel_upd_portal_wh: ["), 4u) << trace;

    const char *macs[] = {"AA:BB:CC:00:11:22"};
    const char *urls[] = {"a.example.org", "b.example.org"};
    ASSERT_EQ(module_.portalmod({"fail", "clear_white_list"}), 0);
    lines = logged([&] { kernel_upd_white_mac(macs, 1); });
    EXPECT_EQ(lines, (lines_t{
                         "sentrad kernel_upd_portal_white_mac: km_portal_clear_white_list failed!",
                         "sentrad kernel_upd_portal_white_mac: update white (num=1)",
                     }));
    lines = logged([&] { kernel_upd_portal_white_url(urls, 2); }, &trace);
    EXPECT_EQ(lines, lines_t{"portal kernel_upd_portal_white_url: update white (num=2)"});
    EXPECT_EQ(count_of(trace, " >>>> [json] "), 2u); // the URL clear is not traced
    EXPECT_EQ(new_calls(), (lines_t{
                               R"(km_portal_clear_white_list {"Type":["Mac"],"Mac":[]} -> failed)",
                               R"(km_portal_add_white_list {"Type":["Mac"],"Mac":["AA:BB:CC:00:11:22"]})",
                               R"(km_portal_clear_white_list {"Type":["Url"],"Url":[]})",
                               R"(km_portal_add_white_list {"Type":["Url"],"Url":["a.example.org"]})",
                               R"(km_portal_add_white_list {"Type":["Url"],"Url":["b.example.org"]})",
                           }));
    EXPECT_EQ(state_of("White"), R"({"Ip":["10.0.0.8","10.0.0.9"],"Mac":["AA:BB:CC:00:11:22"],)"
                                 R"("Url":["a.example.org","b.example.org"]})");

    // An empty list clears that list only, and adds nothing.
    lines = logged([] { kernel_upd_white_mac(nullptr, 0); });
    EXPECT_EQ(lines, lines_t{});
    lines = logged([&] { kernel_upd_white_ip(ips, -1); });
    EXPECT_EQ(lines, lines_t{});
    EXPECT_EQ(new_calls(), (lines_t{
                               R"(km_portal_clear_white_list {"Type":["Mac"],"Mac":[]})",
                               R"(km_portal_clear_white_list {"Type":["Ip"],"Ip":[]})",
                           }));
    EXPECT_EQ(state_of("White"), R"({"Ip":[],"Mac":[],"Url":["a.example.org","b.example.org"]})");
}

TEST_F(KernelAdapterTest, OnlyTheTemporaryPassIsMarkedTemp)
{
    lines_t lines = logged([] {
        kernel_add_portal_user("192.168.0.5");
        kernel_add_portal_user_temp("192.168.0.6");
        kernel_add_portal_user("192.168.0.7");
        kernel_del_portal_user("192.168.0.5");
    });
    EXPECT_EQ(new_calls(), (lines_t{
                               R"(km_portal_add_auth_user {"Ip":"192.168.0.5","Temp":false})",
                               R"(km_portal_add_auth_user {"Ip":"192.168.0.6","Temp":true})",
                               R"(km_portal_add_auth_user {"Ip":"192.168.0.7","Temp":false})",
                               R"(km_portal_del_auth_user {"Ip":"192.168.0.5","Temp":false})",
                           }));
    EXPECT_EQ(lines, (lines_t{
                         "sentrad kernel_add_portal_user: 192.168.0.5",
                         "portal kernel_add_portal_user_temp: 192.168.0.6",
                         "sentrad kernel_add_portal_user: 192.168.0.7",
                         "sentrad kernel_del_portal_user: 192.168.0.5",
                     }));
    EXPECT_EQ(state_of("Users"), R"([{"Ip":"192.168.0.6","Temp":true},{"Ip":"192.168.0.7","Temp":false}])");

    for (const char *call : {"add_auth_user", "del_auth_user", "clear_auth_user"}) {
        ASSERT_EQ(module_.portalmod({"fail", call, "2"}), 0);
    }
    lines = logged([] {
        kernel_add_portal_user("192.168.0.8");
        kernel_add_portal_user_temp("192.168.0.9");
        kernel_del_portal_user("192.168.0.6");
        kernel_clr_portal_users();
    });
    EXPECT_EQ(lines, (lines_t{
                         "sentrad kernel_add_portal_user: 192.168.0.8",
                         "sentrad kernel_add_portal_user: km_portal_add_auth_user failed!",
                         "portal kernel_add_portal_user_temp: 192.168.0.9",
                         "portal kernel_add_portal_user_temp: km_portal_add_auth_user failed!",
                         "sentrad kernel_del_portal_user: 192.168.0.6",
                         "sentrad kernel_del_portal_user: km_portal_del_auth_user failed!",
                         "sentrad kernel_clr_portal_users: clear portal users",
                         "sentrad kernel_clr_portal_users: km_portal_clear_auth_user failed!",
                     }));
    EXPECT_EQ(new_calls().size(), 4u); // never retried
    logged([] {
        kernel_clr_portal_users(); // its second refusal
        kernel_clr_portal_users();
    });
    EXPECT_EQ(new_calls(), (lines_t{"km_portal_clear_auth_user -> failed", "km_portal_clear_auth_user"}));
    EXPECT_EQ(state_of("Users"), "[]");
}

TEST_F(KernelAdapterTest, PortalSwitchesGoTogether)
{
    struct {
        int enable;
        const char *failing; // a call the module refuses, or null
        lines_t calls;
        const char *error;   // the error line, or null
    } const cases[] = {
        {1, nullptr, {"km_portal_enable", "km_portal_accesspoint_auth_enable"}, nullptr},
        {7, "accesspoint_auth_enable", {"km_portal_enable", "km_portal_accesspoint_auth_enable -> failed"},
         "portal kernel_enable_portal: Failed to enable portal @ kernel!"},
        {1, "enable", {"km_portal_enable -> failed", "km_portal_accesspoint_auth_enable"},
         "portal kernel_enable_portal: Failed to enable portal @ kernel!"},
        {0, "disable", {"km_portal_disable -> failed", "km_portal_accesspoint_auth_disable"},
         "portal kernel_enable_portal: Failed to disable portal @ kernel!"},
        {0, nullptr, {"km_portal_disable", "km_portal_accesspoint_auth_disable"}, nullptr},
    };
    for (const auto &c : cases) {
        if (c.failing) {
            ASSERT_EQ(module_.portalmod({"fail", c.failing}), 0);
        }
        lines_t lines = logged([&] { kernel_enable_portal(c.enable); });
        lines_t expected = {"portal kernel_enable_portal: set portal enable=" + std::to_string(c.enable)};
        if (c.error)
            expected.push_back(c.error);
        EXPECT_EQ(lines, expected) << c.enable << " " << (c.failing ? c.failing : "");
        EXPECT_EQ(new_calls(), c.calls) << c.enable << " " << (c.failing ? c.failing : "");
    }
}

TEST_F(KernelAdapterTest, AgingTimeIsSentAfterARefusedExpireTime)
{
    ASSERT_EQ(module_.portalmod({"fail", "set_expire_time"}), 0);
    lines_t lines = logged([] { kernel_set_portal_global_cfg(7200, 600); });
    EXPECT_EQ(lines, lines_t{"portal kernel_set_portal_global_cfg: km_portal_set_expire_time failed!"});
    EXPECT_EQ(new_calls(), (lines_t{
                               R"(km_portal_set_expire_time {"ExpireTime":7200,"AgingTime":600} -> failed)",
                               R"(km_portal_set_aging_time {"ExpireTime":7200,"AgingTime":600})",
                           }));
    portal_json state = module_.state();
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "ExpireTime")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "AgingTime")->valueint, 600);

    ASSERT_EQ(module_.portalmod({"fail", "set_aging_time"}), 0);
    lines = logged([] { kernel_set_portal_global_cfg(3600, 300); });
    EXPECT_EQ(lines, lines_t{"portal kernel_set_portal_global_cfg: km_portal_set_aging_time failed!"});
    state = module_.state();
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "ExpireTime")->valueint, 3600);
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "AgingTime")->valueint, 600);
}

TEST_F(KernelAdapterTest, RedirectEntriesAreReplacedOneByOne)
{
    const char *portal_ip = "192.168.100.1";
    const portal_rd_info_t info[] = {
        rd_info(8080, "br0", portal_ip, "portal.example.net"),
        rd_info(8081, "br1", portal_ip, "guest.example.net"),
    };
    std::string trace;
    lines_t lines = logged([&] { kernel_set_portal_rd_cfg(info, 2); }, &trace);
    EXPECT_EQ(lines, lines_t{});
    EXPECT_EQ(count_of(trace, " kernel_set_portal_rd: ["), 2u) << trace;
    EXPECT_EQ(new_calls(),
              (lines_t{
                  "km_portal_clear_interface_auth_info",
                  R"(km_portal_add_interface_auth_info {"InterfaceAuthInfo":[{"RedirectPort":8080,"Interface":"br0",)"
                  R"("Ip":"192.168.100.1","Url":"portal.example.net"}]})",
                  R"(km_portal_add_interface_auth_info {"InterfaceAuthInfo":[{"RedirectPort":8081,"Interface":"br1",)"
                  R"("Ip":"192.168.100.1","Url":"guest.example.net"}]})",
              }));
    EXPECT_EQ(count_of(state_of("InterfaceAuthInfo"), "RedirectPort"), 2u);

    // A refused clear and a refused add are logged; the rest is still sent.
    ASSERT_EQ(module_.portalmod({"fail", "clear_interface_auth_info"}), 0);
    ASSERT_EQ(module_.portalmod({"fail", "add_interface_auth_info"}), 0);
    lines = logged([&] { kernel_set_portal_rd_cfg(info, 2); });
    EXPECT_EQ(lines, (lines_t{
                         "portal kernel_set_portal_rd_cfg: km_portal_clear_interface_auth_info failed!",
                         "portal kernel_set_portal_rd_cfg: km_portal_add_interface_auth_info failed!",
                     }));
    EXPECT_EQ(new_calls().size(), 3u);

    kernel_set_portal_rd_cfg(info, 0);
    EXPECT_EQ(new_calls(), lines_t{"km_portal_clear_interface_auth_info"});
    EXPECT_EQ(state_of("InterfaceAuthInfo"), "[]");
}

// When a document cannot be made, nothing of it reaches the module, not even a clear.
TEST_F(KernelAdapterTest, NothingIsSentWithoutADocument)
{
    const char *list[] = {"10.0.0.1"};
    const portal_rd_info_t info[] = {rd_info(80, "br0", "10.0.0.1", "p.example.net")};
    struct {
        const char *line;
        std::function<void()> operation;
    } const cases[] = {
        {"sentrad kernel_upd_portal_white_ip: Failed to create json", [&] { kernel_upd_white_ip(list, 1); }},
        {"sentrad kernel_upd_portal_white_mac: Failed to create json", [&] { kernel_upd_white_mac(list, 1); }},
        {"portal kernel_upd_portal_white_url: Failed to create json", [&] { kernel_upd_portal_white_url(list, 1); }},
        {"sentrad kernel_add_portal_user: Failed to create json", [] { kernel_add_portal_user("10.0.0.1"); }},
        {"sentrad kernel_del_portal_user: Failed to create json", [] { kernel_del_portal_user("10.0.0.1"); }},
        {"portal kernel_add_portal_user_temp: Failed to create json", [] { kernel_add_portal_user_temp("10.0.0.1"); }},
        {"portal kernel_set_portal_global_cfg: Failed to create json", [] { kernel_set_portal_global_cfg(1, 2); }},
        {"portal kernel_set_portal_rd_cfg: Failed to create json", [&] { kernel_set_portal_rd_cfg(info, 1); }},
    };
    for (const auto &c : cases) {
        lines_t lines = logged([&] {
            no_json_memory none;
            c.operation();
        });
        EXPECT_EQ(lines, lines_t{c.line});
    }
    EXPECT_EQ(new_calls(), lines_t{});
}

TEST_F(KernelAdapterTest, WithoutTheModuleEveryCallIsLoggedAsRefused)
{
    module_.remove();
    const char *list[] = {"10.0.0.1"};
    lines_t lines = logged([&] {
        kernel_upd_white_ip(list, 1);
        kernel_enable_portal(1);
        kernel_clr_portal_users();
    });
    EXPECT_EQ(lines, (lines_t{
                         "sentrad kernel_upd_portal_white_ip: km_portal_clear_white_list failed!",
                         "sentrad kernel_upd_portal_white_ip: update white (num=1)",
                         "sentrad kernel_upd_portal_white_ip: km_portal_add_white_list failed!",
                         "portal kernel_enable_portal: set portal enable=1",
                         "portal kernel_enable_portal: Failed to enable portal @ kernel!",
                         "sentrad kernel_clr_portal_users: clear portal users",
                         "sentrad kernel_clr_portal_users: km_portal_clear_auth_user failed!",
                     }));
}

} // namespace
