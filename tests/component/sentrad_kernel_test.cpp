// The kernel portal adapter of sentrad against the portal module stand-in: the calls and
// documents that reach the module, the log lines of each refusal, and the "kmsg" thread
// that turns the module's off-line events into bus messages.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/util.h"
#include "sentrad/adapter.h"
#include "tests/support/broker.h"
#include "tests/support/bus_client.h"
#include "tests/support/bus_loop.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/portal_module.h"
#include "tests/support/portal_rd.h"

namespace {

using lines_t = std::vector<std::string>;

// Debug lines of both log modules and the JSON trace are on; levels are read on first use.
const bool levels_set = setenv("DEBUG_LEVELS", "sentrad=3,portal=4,json=3", 1) == 0;

// The log lines of `stderr_text` as "<module> <function>: <message>".
size_t count_of(const std::string &text, const std::string &part)
{
    // Matches may overlap, because the search resumes one character after the last hit: "aaa"
    // holds "aa" twice.
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Prints an item without whitespace, so a test can compare it with a literal. A null item, such as
// a member the state lacks, gives "(null)" and so a failed comparison instead of a crash.
std::string compact(const cJSON *item)
{
    // The text comes from cJSON's own allocator, so it must go back through cJSON_free.
    std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text ? text.get() : "(null)";
}

// While one is alive every cJSON allocation fails.
struct no_json_memory {
    // The hooks are global to the process, so keep the guard's scope down to the operation under
    // test: any other cJSON use meanwhile fails too. Freeing still goes to free, so documents made
    // earlier can be released.
    no_json_memory()
    {
        cJSON_Hooks hooks = {[](size_t) -> void * { return nullptr; }, &free};
        cJSON_InitHooks(&hooks);
    }
    // Null puts malloc and free back as the hooks, whatever was set before.
    ~no_json_memory() { cJSON_InitHooks(nullptr); }
};

// Captures standard error and output while `body` runs; the log lines it wrote, and its
// JSON trace in `trace` when given.
lines_t logged(const std::function<void()> &body, std::string *trace = nullptr)
{
    // GoogleTest allows one capture of a stream at a time, so calls of this function cannot be
    // nested, and the body must not start a capture of its own.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    body();
    std::string out = testing::internal::GetCapturedStdout();
    // The trace is replaced, not appended to: it holds the output of this run alone.
    if (trace)
        *trace = out;
    return testsupport::log_lines(testing::internal::GetCapturedStderr());
}

// Runs adapter functions directly on the test's thread with the module loaded. A test calls the
// adapter inside logged(), then compares the log lines, the calls from new_calls() and the
// resulting module state from state_of(). As the adapter works synchronously here, nothing has to
// be waited for.
class KernelAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the levels the expected debug lines and JSON traces would be missing, and the
        // later checks would fail for a misleading reason.
        ASSERT_TRUE(levels_set);
        ASSERT_TRUE(device_.ok()) << device_.error();
        ASSERT_TRUE(module_.prepare());
        ASSERT_TRUE(module_.load());
    }
    // GoogleTest runs this even after a fatal failure in SetUp, and one test has already removed
    // the module itself by then.
    void TearDown() override { module_.remove(); }

    // The calls the module received since the last look.
    lines_t new_calls()
    {
        // Reading and clearing are two steps, so a call arriving between them would be lost. That
        // cannot happen from an adapter call here, since it has returned before the look.
        lines_t calls = module_.calls();
        module_.portalmod({"clear-calls"});
        return calls;
    }
    // The temporary document lives until the end of the full expression, so the member pointer is
    // still valid while compact() prints it.
    std::string state_of(const char *member) { return compact(cJSON_GetObjectItem(module_.state().get(), member)); }

    // Declared before the module fixture, so the device root exists first and is destroyed last.
    testsupport::TestDevice device_; // the device root; these tests need no broker
    portal_module_fixture module_;
};

// A list is pushed as one clear and then one add per entry, not as a single document. That is why
// a refused entry costs only itself: of three addresses the first and third still end up in the
// module.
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
    // The number logged is the count passed in, not the count accepted: it stays 3 although one
    // add was refused. The line is written after the clear and before the adds.
    EXPECT_EQ(lines, (lines_t{
                         "sentrad kernel_upd_portal_white_ip: update white (num=3)",
                         "sentrad kernel_upd_portal_white_ip: km_portal_add_white_list failed!",
                     }));
    EXPECT_EQ(count_of(trace, " >>>> [json] "), 4u); // the clear and each add
    // The trace cuts the function name to 20 characters, so kernel_upd_portal_white_ip shows up as
    // kernel_upd_portal_wh.
    EXPECT_EQ(count_of(trace, " kernel_upd_portal_wh: ["), 4u) << trace;

    const char *macs[] = {"AA:BB:CC:00:11:22"};
    const char *urls[] = {"a.example.org", "b.example.org"};
    // Without a count, "fail" refuses just the next call of that name. The refused clear does not
    // stop the push: the MAC address is still added, and the error line comes before the "update
    // white" line.
    ASSERT_EQ(module_.portalmod({"fail", "clear_white_list"}), 0);
    lines = logged([&] { kernel_upd_white_mac(macs, 1); });
    EXPECT_EQ(lines, (lines_t{
                         "sentrad kernel_upd_portal_white_mac: km_portal_clear_white_list failed!",
                         "sentrad kernel_upd_portal_white_mac: update white (num=1)",
                     }));
    lines = logged([&] { kernel_upd_portal_white_url(urls, 2); }, &trace);
    EXPECT_EQ(lines, lines_t{"portal kernel_upd_portal_white_url: update white (num=2)"});
    EXPECT_EQ(count_of(trace, " >>>> [json] "), 2u); // the URL clear is not traced
    // Holds the calls of both the MAC and the URL push, since the calls were not looked at in
    // between.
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
    // A negative count is handled like 0: the clear is sent and the three entries of the array are
    // ignored.
    lines = logged([&] { kernel_upd_white_ip(ips, -1); });
    EXPECT_EQ(lines, lines_t{});
    EXPECT_EQ(new_calls(), (lines_t{
                               R"(km_portal_clear_white_list {"Type":["Mac"],"Mac":[]})",
                               R"(km_portal_clear_white_list {"Type":["Ip"],"Ip":[]})",
                           }));
    EXPECT_EQ(state_of("White"), R"({"Ip":[],"Mac":[],"Url":["a.example.org","b.example.org"]})");
}

// The temporary add sits between two plain ones to show that the mark does not carry over to the
// next user. A delete also sends the Temp member, as false.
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
        // Two refusals are armed per call name. The two adds below use up both of theirs, while
        // the delete and the clear use one each, which leaves one refused clear for the later
        // step.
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
    // Clearing the users takes no document, so the recorded call is the bare name.
    EXPECT_EQ(new_calls(), (lines_t{"km_portal_clear_auth_user -> failed", "km_portal_clear_auth_user"}));
    EXPECT_EQ(state_of("Users"), "[]");
}

// Switching the portal takes two module calls, and both are made even when the first is refused.
// One refusal, whichever call it hits, gives one error line for the pair.
TEST_F(KernelAdapterTest, PortalSwitchesGoTogether)
{
    struct {
        // Any nonzero value is meant to switch on; the 7 below takes the same path as 1 but is
        // logged as 7.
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
        // The armed refusal is used up by the same case's call, so it does not spill over into the
        // next case.
        if (c.failing) {
            ASSERT_EQ(module_.portalmod({"fail", c.failing}), 0);
        }
        lines_t lines = logged([&] { kernel_enable_portal(c.enable); });
        // The "set portal" line is written on success as well; the error line, if there is one,
        // follows it.
        lines_t expected = {"portal kernel_enable_portal: set portal enable=" + std::to_string(c.enable)};
        if (c.error)
            expected.push_back(c.error);
        EXPECT_EQ(lines, expected) << c.enable << " " << (c.failing ? c.failing : "");
        EXPECT_EQ(new_calls(), c.calls) << c.enable << " " << (c.failing ? c.failing : "");
    }
}

// Both values travel in both documents, but each call sets only its own one. The two settings can
// therefore succeed or fail independently, which the state checks show in both directions.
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
    // The refused call leaves the old value, here 0, although the accepted aging call carried 7200
    // in its document too.
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "ExpireTime")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "AgingTime")->valueint, 600);

    ASSERT_EQ(module_.portalmod({"fail", "set_aging_time"}), 0);
    lines = logged([] { kernel_set_portal_global_cfg(3600, 300); });
    EXPECT_EQ(lines, lines_t{"portal kernel_set_portal_global_cfg: km_portal_set_aging_time failed!"});
    state = module_.state();
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "ExpireTime")->valueint, 3600);
    // Still the 600 of the first round, because the 300 was refused.
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "AgingTime")->valueint, 600);
}

// The whole table is replaced by a clear followed by one add per entry, each add carrying an array
// with a single element. The entries must add up in the module instead of overwriting each other.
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
    // Two traces for three calls: the clear has no document to print.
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
    // Only one add refusal is armed, so the first entry fails and the second is accepted. That
    // explains one add error line but three calls in all: the clear and two adds.
    ASSERT_EQ(module_.portalmod({"fail", "add_interface_auth_info"}), 0);
    lines = logged([&] { kernel_set_portal_rd_cfg(info, 2); });
    EXPECT_EQ(lines, (lines_t{
                         "portal kernel_set_portal_rd_cfg: km_portal_clear_interface_auth_info failed!",
                         "portal kernel_set_portal_rd_cfg: km_portal_add_interface_auth_info failed!",
                     }));
    EXPECT_EQ(new_calls().size(), 3u);

    // A count of 0 sends the clear alone and leaves the table empty, even though the array pointer
    // is valid.
    kernel_set_portal_rd_cfg(info, 0);
    EXPECT_EQ(new_calls(), lines_t{"km_portal_clear_interface_auth_info"});
    EXPECT_EQ(state_of("InterfaceAuthInfo"), "[]");
}

// When a document cannot be made, nothing of it reaches the module, not even a clear.
TEST_F(KernelAdapterTest, NothingIsSentWithoutADocument)
{
    // The same entry serves as IP address, MAC address and URL, since the operations give up
    // before its content matters.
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
            // The guard ends inside the captured body, so cJSON works again before the lines are
            // compared and the next case runs.
            no_json_memory none;
            c.operation();
        });
        // Exactly one line is expected, so an operation that carried on after the failure and
        // logged a refused call as well would be caught here.
        EXPECT_EQ(lines, lines_t{c.line});
    }
    // Looked at once after all the cases, so a call slipping out of any one of them fails the
    // test.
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
    // A missing module looks like a refusal of each call: the add is still tried after the failed
    // clear, and the two enable calls share one error line.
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

// The event thread of the process, on the test device's module and bus.
class KernelEventTest : public testsupport::BrokerTest {
protected:
    // The order matters. The broker comes first, then the module and the portal switch, then the
    // bus loop and the subscription, and the event thread last, so that it finds its module and
    // bus ready and no kick is published before the test listens.
    void SetUp() override
    {
        ASSERT_TRUE(levels_set);
        BrokerTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before the rest is set up.
        if (IsSkipped())
            return;
        ASSERT_TRUE(module_.prepare());
        ASSERT_TRUE(module_.load());
        ASSERT_EQ(prod_cfm_set_int_val("portal.enable", 1), 0);
        loop_.start();
        ASSERT_TRUE(loop_.wait_ready()) << "the bus did not connect";
        kicks_ = std::make_unique<testsupport::BusClient>();
        ASSERT_TRUE(kicks_->subscribe(KICK_TOPIC));
        static std::once_flag started;
        // The thread is started once per process and outlives the test that started it. Later
        // tests reuse it, and it has to open a socket on their newly loaded module by itself.
        std::call_once(started, [] { ASSERT_GE(start_thread(kernel_wait_portal_msg, nullptr), 0); });
        // For a reused thread this waits until it has recovered from the module's removal in the
        // previous TearDown.
        ASSERT_TRUE(module_.wait_listeners(1, 5000)) << "the event thread did not open its socket";
        // Drops the call that opened the socket, so a test can compare the calls with an empty
        // list to show that the socket was not reopened.
        module_.portalmod({"clear-calls"});
    }
    void TearDown() override
    {
        module_.remove();
        loop_.stop();
        BrokerTest::TearDown();
    }

    // The next kick published on the bus ("" when none came).
    std::string next_kick(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        // The payload is returned with its full length, including a trailing NUL, so callers must
        // compare with a string that holds the NUL too.
        auto message = kicks_->wait_for(KICK_TOPIC, timeout);
        return message ? message->payload : std::string();
    }
    // Waits until `pred` holds, up to `timeout_ms`.
    static bool eventually(const std::function<bool()> &pred, int timeout_ms)
    {
        // The condition is tested before the first sleep and once more when the time is up: 5000
        // ms means 250 sleeps and 251 tests. Time spent in the condition itself is not counted, so
        // a slow one stretches the wait.
        for (int waited = 0; !pred(); waited += 20) {
            if (waited >= timeout_ms)
                return false;
            usleep(20 * 1000);
        }
        return true;
    }

    static constexpr const char *KICK_TOPIC = "portal.user.kick.mac";
    portal_module_fixture module_;
    testsupport::BusLoop loop_;
    std::unique_ptr<testsupport::BusClient> kicks_; // made once the broker runs
};

// The receive timeouts of this process's unix SEQPACKET sockets, in seconds.
std::vector<long> seqpacket_timeouts()
{
    // The values are in microseconds, so a timeout of 10 seconds is returned as 10000000. Having
    // one entry per socket lets a test check the number of open sockets and their timeouts in one
    // comparison.
    std::vector<long> timeouts;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return timeouts;
    while (struct dirent *entry = readdir(dir)) {
        // "." and ".." become 0 and are dropped with the standard streams below.
        int fd = atoi(entry->d_name);
        int type = 0;
        socklen_t len = sizeof type;
        // The directory's own descriptor is left out, and getsockopt fails for descriptors that
        // are not sockets, which drops files and pipes.
        if (fd <= 2 || fd == dirfd(dir) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
            type != SOCK_SEQPACKET)
            continue;
        struct timeval tv = {};
        len = sizeof tv;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0)
            timeouts.push_back((long)tv.tv_sec * 1000000L + (long)tv.tv_usec);
    }
    closedir(dir);
    return timeouts;
}

bool has_thread_named(const std::string &name)
{
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        // A thread may end while the directory is being read; its name then cannot be read and the
        // entry is passed over.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found = true;
    }
    closedir(dir);
    return found;
}

// Sends what is written to descriptor `fd` (standard output or error) to a file while it
// lives, so a test can read it as it grows.
class fd_capture {
public:
    // Redirects the descriptor itself and not a stream, so output of the already running event
    // thread is caught as well. The streams are flushed first, so text buffered earlier still goes
    // to the old target.
    explicit fd_capture(int fd) : fd_(fd)
    {
        char path[] = "/tmp/kmsg_capture.XXXXXX";
        // mkstemp writes the chosen name into the array, so the path can be copied only after this
        // call.
        file_ = mkstemp(path);
        path_ = path;
        fflush(nullptr);
        saved_ = dup(fd_);
        dup2(file_, fd_);
    }
    ~fd_capture()
    {
        // Flushed before the descriptor is put back; otherwise buffered text of the test would end
        // up in the restored output.
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        close(file_);
        unlink(path_.c_str());
    }
    std::string text() const
    {
        // Standard output to a file is normally buffered, so without the flush the newest trace
        // could be missing.
        fflush(nullptr);
        // The file is opened anew by its path, which leaves the write position of the redirected
        // descriptor untouched.
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    int fd_, file_, saved_;
    std::string path_;
};

// Feeds events without an address, with an empty one, with a number in its place, and a good one
// while the portal is off; none may be published. A good address with the portal on must then be
// the first kick to arrive.
TEST_F(KernelEventTest, PublishesOnlyUsableAddressesWhileThePortalIsOn)
{
    EXPECT_TRUE(has_thread_named("kmsg"));
    EXPECT_EQ(seqpacket_timeouts(), std::vector<long>{10L * 1000000L}); // the 10-second wait

    const std::string waiting = "kernel_wait_portal_msg:"; // "wait kernel_sock" starts each pass
    std::string trace;
    {
        fd_capture out(1), err(2);
        // The passes are counted relative to this start value, as the thread is already running
        // when the capture begins.
        size_t passes = count_of(err.text(), waiting);
        ASSERT_EQ(module_.portalmod({"event", R"({"Mac":"AA:BB:CC:DD:EE:01"})"}), 0);
        ASSERT_EQ(module_.portalmod({"event", R"({"Ip":""})"}), 0);
        ASSERT_EQ(module_.portalmod({"event", R"({"Ip":7})"}), 0);
        ASSERT_EQ(prod_cfm_set_int_val("portal.enable", 0), 0);
        ASSERT_EQ(module_.portalmod({"kick", "192.168.0.21"}), 0);
        // Four events handled (each handled event begins a new pass), none published.
        EXPECT_TRUE(eventually([&] { return count_of(err.text(), waiting) >= passes + 4; }, 5000)) << err.text();
        ASSERT_EQ(prod_cfm_set_int_val("portal.enable", 1), 0);
        ASSERT_EQ(module_.portalmod({"kick", "192.168.0.23"}), 0);
        // The address has 12 characters; a length of 13 takes in the terminator of the literal.
        EXPECT_EQ(next_kick(), std::string("192.168.0.23", 13)); // with its NUL
        trace = out.text();
    }
    // Nothing is left over, so the address sent while the portal was off was dropped and not just
    // delayed.
    EXPECT_EQ(kicks_->take_all().size(), 0u);
    // Four unpublished events and one published: an event is traced whether or not it leads to a
    // kick.
    EXPECT_EQ(count_of(trace, " kernel_wait_portal_m: ["), 5u) << trace;
    EXPECT_NE(trace.find("\"Mac\":\t\"AA:BB:CC:DD:EE:01\""), std::string::npos) << trace;

    // A long address is cut to 1023 characters.
    ASSERT_EQ(module_.portalmod({"event", "{\"Ip\":\"" + std::string(2000, '9') + "\"}"}), 0);
    // Of the 2000 digits 1023 remain, and with the NUL the payload is 1024 bytes.
    EXPECT_EQ(next_kick(), std::string(1023, '9') + std::string(1, '\0'));
    EXPECT_EQ(module_.calls(), lines_t{}); // the socket was never reopened
}

// The reset flag does not interrupt a receive; the thread acts on it once the receive has ended.
// The test first shows that a failed receive alone keeps the socket, then that the same failure
// with the flag set replaces it.
TEST_F(KernelEventTest, AResetAskedDuringAWaitIsCarriedOutAfterIt)
{
    fd_capture err(2);
    // A failed receive without a reset request retries on the same socket.
    ASSERT_EQ(module_.portalmod({"fail", "user_rcv_msg"}), 0);
    ASSERT_TRUE(eventually([&] { return err.text().find("Failed(5) to km_portal_user_rcv_msg") != std::string::npos; },
                           3000))
        << err.text();
    ASSERT_EQ(module_.portalmod({"kick", "192.168.0.30"}), 0);
    EXPECT_EQ(next_kick(), std::string("192.168.0.30", 13));
    EXPECT_EQ(module_.calls(), lines_t{});

    kernel_set_portal_reset_flag(1);
    // Far shorter than the 10-second receive timeout, so the thread is still inside its wait when
    // the checks below run.
    usleep(300 * 1000);
    EXPECT_EQ(module_.calls(), lines_t{}); // still waiting on the old socket
    EXPECT_EQ(get_reset_flag(), 1);

    // The wait ends (here by a failed receive): the socket is reopened, the flag cleared.
    ASSERT_EQ(module_.portalmod({"fail", "user_rcv_msg"}), 0);
    EXPECT_TRUE(eventually([&] { return module_.calls() == lines_t{"km_portal_user_rcv_msg_init"}; }, 3000));
    EXPECT_EQ(get_reset_flag(), 0);
    ASSERT_TRUE(module_.wait_listeners(1, 3000)); // the old connection was closed
    // The new socket must get the 10-second timeout as well, and the old one must be gone from the
    // process: a leaked socket would show up as a second entry.
    EXPECT_TRUE(eventually([] { return seqpacket_timeouts() == std::vector<long>{10L * 1000000L}; }, 2000));
    ASSERT_EQ(module_.portalmod({"kick", "192.168.0.31"}), 0);
    EXPECT_EQ(next_kick(), std::string("192.168.0.31", 13));
}

// A portal restart: the module is removed and loaded again, then the reset is asked for.
TEST_F(KernelEventTest, AfterAModuleReloadTheThreadReopensAndPublishes)
{
    fd_capture err(2);
    ASSERT_EQ(module_.shell("rmmod portal"), 0);
    ASSERT_TRUE(module_.load());
    // Asked for only once the module is back, so the first attempt to open succeeds and a single
    // opening call is recorded.
    kernel_set_portal_reset_flag(1);
    ASSERT_TRUE(module_.wait_listeners(1, 5000)) << err.text();
    EXPECT_EQ(module_.calls(), lines_t{"km_portal_user_rcv_msg_init"});
    EXPECT_EQ(get_reset_flag(), 0);
    // Removing the module resets the open connection, so the pending receive ends by itself
    // without waiting for its timeout.
    EXPECT_NE(err.text().find(std::string("to km_portal_user_rcv_msg, ") + strerror(ECONNRESET) + "."),
              std::string::npos)
        << err.text();
    ASSERT_EQ(module_.portalmod({"kick", "192.168.0.40"}), 0);
    EXPECT_EQ(next_kick(), std::string("192.168.0.40", 13));
}

// While the module is away the thread tries to open its socket about once a second, and
// takes up the module again as soon as it is back, with no reset asked for.  Each of the
// two failures is logged once when it starts and once, with its count, when it ends.
TEST_F(KernelEventTest, WithoutTheModuleTheThreadKeepsTryingToOpenAndLogsOnce)
{
    fd_capture err(2);
    ASSERT_EQ(module_.shell("rmmod portal"), 0);
    // The flag makes the thread go from its failing receive to opening a new socket, which fails
    // with ENOENT while the module is away.
    kernel_set_portal_reset_flag(1);
    const std::string refused = std::string("Failed(") + std::to_string(ENOENT) +
                                ") to km_portal_user_rcv_msg_init, " + strerror(ENOENT) + ".";
    // Begins after the error number, so a receive failure is counted whatever its number is. The
    // comma keeps the messages about km_portal_user_rcv_msg_init out of the count.
    const std::string not_received = ") to km_portal_user_rcv_msg, ";
    EXPECT_TRUE(eventually([&] { return count_of(err.text(), refused) >= 1; }, 5000)) << err.text();
    usleep(2500 * 1000); // two more attempts at least
    EXPECT_EQ(count_of(err.text(), refused), 1u) << err.text();
    EXPECT_EQ(count_of(err.text(), not_received), 1u) << err.text();

    ASSERT_TRUE(module_.load());
    ASSERT_TRUE(module_.wait_listeners(1, 5000)) << err.text();
    EXPECT_EQ(get_reset_flag(), 0);
    ASSERT_EQ(module_.portalmod({"kick", "192.168.0.50"}), 0);
    EXPECT_EQ(next_kick(), std::string("192.168.0.50", 13));

    // The counts: the opening failed at least three times, the receive more often still.
    const std::string log = err.text();
    // These stay 0 if a message cannot be parsed, and the comparisons below then fail.
    int opens = 0, receives = 0;
    size_t at = log.find("km_portal_user_rcv_msg_init works again after ");
    ASSERT_NE(at, std::string::npos) << log;
    sscanf(log.c_str() + at, "km_portal_user_rcv_msg_init works again after %d failures.", &opens);
    // This cannot match the message about opening, because there "_init" stands between the name
    // and "works again".
    at = log.find("km_portal_user_rcv_msg works again after ");
    ASSERT_NE(at, std::string::npos) << log;
    sscanf(log.c_str() + at, "km_portal_user_rcv_msg works again after %d failures.", &receives);
    EXPECT_NE(log.find(" kernel_init_portal_sock:"), std::string::npos) << log; // named by the retrying function
    EXPECT_EQ(log.find("streak"), std::string::npos) << log;
    // The first failure and at least two more during the 2.5 seconds of waiting, at about one
    // attempt a second.
    EXPECT_GE(opens, 3) << log;
    EXPECT_GT(receives, opens) << log;
    EXPECT_EQ(count_of(log, refused), 1u) << log;
    EXPECT_EQ(count_of(log, not_received), 1u) << log;

    // The next outage is logged again.
    ASSERT_EQ(module_.shell("rmmod portal"), 0);
    kernel_set_portal_reset_flag(1);
    // The capture still holds the first outage, so the second one brings the total to 2. Recovery
    // must therefore have ended the silence about repeated failures.
    EXPECT_TRUE(eventually([&] { return count_of(err.text(), refused) == 2; }, 5000)) << err.text();
}

} // namespace
