// The kernel-module API library against the portal module stand-in, loaded and removed
// with the device's insmod and rmmod.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/km_portal.h"
#include "tests/support/broker.h"
#include "tests/support/portal_module.h"

namespace {

using json_ptr = portal_json;

json_ptr parse(const char *text) { return json_ptr(cJSON_Parse(text)); }

// Prints without spaces and in member order, so tests compare whole documents as text, order
// included. A missing item gives "(null)".
std::string compact(const cJSON *item)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text ? text.get() : "(null)";
}

class PortalModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(device_.ok()) << device_.error();
        ASSERT_TRUE(module_.prepare());
    }
    void TearDown() override { module_.remove(); }
    testsupport::TestDevice device_; // the device root (removed even if the test dies); no broker
    portal_module_fixture module_;
};

TEST_F(PortalModuleTest, LoadsAndRemovesLikeTheDevicesCommands)
{
    json_ptr user = parse(R"({"Ip":"10.0.0.2","Temp":false})");
    // With no module loaded, calls fail and set errno. It is zeroed first because a successful
    // call need not clear it.
    errno = 0;
    EXPECT_NE(km_portal_enable(), 0);
    EXPECT_NE(errno, 0);
    EXPECT_NE(km_portal_add_auth_user(user.get()), 0);
    EXPECT_LT(km_portal_user_rcv_msg_init(), 0);

    // The rows form one sequence: the status a row expects depends on what the rows before it left
    // loaded, so they can't be reordered. The last one leaves the module loaded for the calls
    // below.
    struct {
        const char *command;
        int status;
    } const steps[] = {
        {"rmmod portal", 1},                    // not loaded
        {"insmod /lib/modules/missing.ko", 1},  // no such file
        {"insmod /lib/modules/other.ko", 1},    // not the portal module
        {"insmod /lib/modules/portal.ko", 0},
        {"insmod /lib/modules/portal.ko", 1},   // already loaded
        {"rmmod other", 1},
        {"rmmod portal", 0},
        {"rmmod portal", 1},
        {"insmod /lib/modules/portal.ko", 0},   // loads again at once
    };
    // Creates an empty file, so that the insmod of other.ko fails for what the file holds and not
    // because it is missing.
    std::ofstream(device_.path("/lib/modules/other.ko")).flush();
    for (const auto &step : steps)
        EXPECT_EQ(module_.shell(std::string(step.command) + " 2>/dev/null"), step.status) << step.command;

    EXPECT_EQ(km_portal_enable(), 0);
    EXPECT_EQ(km_portal_add_auth_user(user.get()), 0);
    ASSERT_EQ(module_.shell("rmmod portal"), 0);
    EXPECT_NE(km_portal_enable(), 0);
    // A reload starts empty, and the library's calls reach the new module.
    ASSERT_TRUE(module_.load());
    // The log and the user list belong to a loaded module: neither the user added before nor the
    // earlier calls survive the rmmod.
    EXPECT_EQ(module_.calls(), std::vector<std::string>{});
    EXPECT_EQ(compact(cJSON_GetObjectItem(module_.state().get(), "Users")), "[]");
    // Nothing in the test reopens anything, so the library itself must get over the connection
    // that the rmmod broke.
    EXPECT_EQ(km_portal_enable(), 0) << strerror(errno);
    EXPECT_EQ(module_.calls(), std::vector<std::string>{"km_portal_enable"});
}

// If two threads' requests or replies mixed on the connection, a call would fail or the totals
// would fall short; that is checked from both ends, by return codes and by the module's state.
TEST_F(PortalModuleTest, CallsOfSeveralThreadsShareTheConnectionWhole)
{
    ASSERT_TRUE(module_.load());
    constexpr int THREADS = 4, EACH = 200;
    std::vector<std::future<int>> done;
    for (int t = 0; t < THREADS; t++)
        done.push_back(std::async(std::launch::async, [t] {
            int failed = 0;
            for (int i = 0; i < EACH; i++) {
                std::string doc = R"({"Ip":"10.)" + std::to_string(t) + ".0." + std::to_string(i) + R"(","Temp":false})";
                json_ptr user = parse(doc.c_str());
                failed += km_portal_add_auth_user(user.get()) != 0;
                failed += km_portal_enable() != 0;
            }
            return failed;
        }));
    for (auto &d : done)
        EXPECT_EQ(d.get(), 0);
    json_ptr state = module_.state();
    // 4 threads of 200 rounds make 800 users and, with two calls a round, 1,600 log entries.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(state.get(), "Users")), THREADS * EACH);
    EXPECT_EQ(module_.calls().size(), (size_t)(2 * THREADS * EACH));
    // All of them went over the library's one connection, beside the state request's own.
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "Connections")->valueint, 2);
}

TEST_F(PortalModuleTest, KeepsExactlyWhatTheDocumentsSet)
{
    ASSERT_TRUE(module_.load());
    struct {
        const char *name;
        int (*call)(const cJSON *);
        const char *document;
    } const calls[] = {
        {"km_portal_add_white_list", km_portal_add_white_list, R"({"Type":["Ip"],"Ip":["10.0.0.8"]})"},
        {"km_portal_add_white_list", km_portal_add_white_list, R"({"Type":["Mac"],"Mac":["AA:BB:CC:00:11:22"]})"},
        {"km_portal_add_white_list", km_portal_add_white_list, R"({"Type":["Url"],"Url":["example.org"]})"},
        {"km_portal_add_white_list", km_portal_add_white_list, R"({"Type":["Ip"],"Ip":["10.0.0.9"]})"},
        {"km_portal_clear_white_list", km_portal_clear_white_list, R"({"Type":["Mac"],"Mac":[]})"},
        {"km_portal_add_auth_user", km_portal_add_auth_user, R"({"Ip":"192.168.0.5","Temp":true})"},
        {"km_portal_add_auth_user", km_portal_add_auth_user, R"({"Ip":"192.168.0.6","Temp":false})"},
        // A temporary pass made a full one.
        {"km_portal_add_auth_user", km_portal_add_auth_user, R"({"Ip":"192.168.0.5","Temp":false})"},
        {"km_portal_del_auth_user", km_portal_del_auth_user, R"({"Ip":"192.168.0.6","Temp":false})"},
        {"km_portal_set_expire_time", km_portal_set_expire_time, R"({"ExpireTime":3600,"AgingTime":300})"},
        {"km_portal_set_aging_time", km_portal_set_aging_time, R"({"ExpireTime":3600,"AgingTime":300})"},
        {"km_portal_add_interface_auth_info", km_portal_add_interface_auth_info,
         R"({"InterfaceAuthInfo":[{"RedirectPort":8080,"Interface":"br0","Ip":"192.168.0.1","Url":"p.lan"}]})"},
    };
    std::vector<std::string> expected;
    for (const auto &c : calls) {
        json_ptr doc = parse(c.document);
        EXPECT_EQ(c.call(doc.get()), 0) << c.document;
        // The expected log line is the name, a space and the document exactly as written in the
        // table, which is why the name stands there beside the function pointer.
        expected.push_back(std::string(c.name) + " " + c.document);
    }
    EXPECT_EQ(km_portal_enable(), 0);
    EXPECT_EQ(km_portal_accesspoint_auth_enable(), 0);
    expected.push_back("km_portal_enable");
    expected.push_back("km_portal_accesspoint_auth_enable");
    EXPECT_EQ(module_.calls(), expected);

    json_ptr state = module_.state();
    ASSERT_TRUE(state);
    // These two count connections, not what the documents set, so they are taken out before the
    // exact comparison.
    cJSON_DeleteItemFromObject(state.get(), "Listeners");
    cJSON_DeleteItemFromObject(state.get(), "Connections");
    EXPECT_EQ(compact(state.get()),
              R"({"Enabled":true,"Held":false,"AccessPointAuth":true,"ExpireTime":3600,"AgingTime":300,)"
              R"("Users":[{"Ip":"192.168.0.5","Temp":false}],)"
              R"("White":{"Ip":["10.0.0.8","10.0.0.9"],"Mac":[],"Url":["example.org"]},)"
              R"("InterfaceAuthInfo":[{"RedirectPort":8080,"Interface":"br0","Ip":"192.168.0.1","Url":"p.lan"}],)"
              R"x("Enforcing":false,"NotEnforcing":"not in the device's own network namespace (var/run/netns)"})x");

    // These undo calls take no document. The state is a snapshot, so it is fetched again
    // afterwards to see their effect.
    EXPECT_EQ(km_portal_clear_auth_user(), 0);
    EXPECT_EQ(km_portal_clear_interface_auth_info(), 0);
    EXPECT_EQ(km_portal_disable(), 0);
    EXPECT_EQ(km_portal_accesspoint_auth_disable(), 0);
    state = module_.state();
    EXPECT_EQ(compact(cJSON_GetObjectItem(state.get(), "Users")), "[]");
    EXPECT_EQ(compact(cJSON_GetObjectItem(state.get(), "InterfaceAuthInfo")), "[]");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(state.get(), "Enabled")));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(state.get(), "AccessPointAuth")));
}

TEST_F(PortalModuleTest, RefusesDocumentsWithoutWhatTheCallReads)
{
    ASSERT_TRUE(module_.load());
    // The rows cover too many or no entries, an unknown or second type, an octet of 256, a MAC of
    // five bytes, a list under a key other than the type's, a missing or empty field, and a number
    // given as text.
    struct {
        int (*call)(const cJSON *);
        const char *document;
    } const refused[] = {
        {km_portal_clear_white_list, R"({"Type":["Ip"],"Ip":["10.0.0.1"]})"}, // a clear carries no entry
        {km_portal_add_white_list, R"({"Type":["Ip"],"Ip":["10.0.0.1","10.0.0.2"]})"},
        {km_portal_add_white_list, R"({"Type":["Ip"],"Ip":[]})"},
        {km_portal_add_white_list, R"({"Type":["Host"],"Host":["x"]})"},
        {km_portal_add_white_list, R"({"Type":["Ip","Mac"],"Ip":["10.0.0.1"]})"},
        {km_portal_add_white_list, R"({"Type":["Ip"],"Ip":["10.0.0.256"]})"},
        {km_portal_add_white_list, R"({"Type":["Mac"],"Mac":["AA:BB:CC:DD:EE"]})"},
        {km_portal_add_white_list, R"({"Type":["Mac"],"Ip":["AA:BB:CC:DD:EE:FF"]})"},
        {km_portal_add_auth_user, R"({"Ip":"10.0.0.1"})"},
        {km_portal_add_auth_user, R"({"Ip":"","Temp":false})"},
        {km_portal_del_auth_user, R"({"Temp":false})"},
        {km_portal_set_expire_time, R"({"AgingTime":3})"},
        {km_portal_set_aging_time, R"({"AgingTime":"3"})"},
        {km_portal_add_interface_auth_info, R"({"InterfaceAuthInfo":[]})"},
        {km_portal_add_interface_auth_info, R"({"InterfaceAuthInfo":[{"RedirectPort":80,"Interface":"br0","Ip":"1.2.3.4"}]})"},
    };
    for (const auto &c : refused) {
        json_ptr doc = parse(c.document);
        // Without this a typo in a row would pass null to the call, and the refusal would say
        // nothing about the field under test.
        ASSERT_TRUE(doc) << c.document;
        errno = 0;
        EXPECT_NE(c.call(doc.get()), 0) << c.document;
        EXPECT_EQ(errno, EINVAL) << c.document;
    }
    // The null document is turned away without reaching the module: the log checked next has just
    // one line per row of the table.
    EXPECT_NE(km_portal_add_auth_user(nullptr), 0);
    std::vector<std::string> got = module_.calls();
    ASSERT_EQ(got.size(), std::size(refused));
    for (const std::string &line : got)
        EXPECT_EQ(line.substr(line.size() - 10), " -> failed") << line;
    json_ptr state = module_.state();
    // A refused document leaves nothing behind, not even the valid first address of the pair.
    EXPECT_EQ(compact(cJSON_GetObjectItem(state.get(), "White")), R"({"Ip":[],"Mac":[],"Url":[]})");
}

TEST_F(PortalModuleTest, CallsFailWhenToldTo)
{
    ASSERT_TRUE(module_.load());
    json_ptr user = parse(R"({"Ip":"10.0.0.3","Temp":false})");
    // A failure can be armed by short or full name, for a number of calls; without a number it is
    // for one. Here adding a user fails twice and enabling once.
    ASSERT_EQ(module_.portalmod({"fail", "add_auth_user", "2"}), 0);
    ASSERT_EQ(module_.portalmod({"fail", "km_portal_enable"}), 0);
    ASSERT_EQ(module_.portalmod({"fail", "km_portal_disable", "5"}), 0);
    ASSERT_EQ(module_.portalmod({"fail", "km_portal_disable", "0"}), 0); // disarmed again
    // Refused orders change nothing: km_portal_enable below still fails exactly once, as armed
    // before.
    EXPECT_NE(module_.portalmod({"fail", "km_portal_teleport"}), 0);
    EXPECT_NE(module_.portalmod({"fail", "km_portal_enable", "x"}), 0);

    errno = 0;
    EXPECT_NE(km_portal_add_auth_user(user.get()), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(km_portal_add_auth_user(user.get()), 0);
    EXPECT_EQ(km_portal_add_auth_user(user.get()), 0);
    EXPECT_NE(km_portal_enable(), 0);
    EXPECT_EQ(km_portal_enable(), 0);
    EXPECT_EQ(km_portal_disable(), 0);
    // Failed calls are logged too, with a suffix, in the order made; the portalmod commands leave
    // no trace.
    EXPECT_EQ(module_.calls(), (std::vector<std::string>{
                                   R"(km_portal_add_auth_user {"Ip":"10.0.0.3","Temp":false} -> failed)",
                                   R"(km_portal_add_auth_user {"Ip":"10.0.0.3","Temp":false} -> failed)",
                                   R"(km_portal_add_auth_user {"Ip":"10.0.0.3","Temp":false})",
                                   "km_portal_enable -> failed",
                                   "km_portal_enable",
                                   "km_portal_disable",
                               }));
    ASSERT_EQ(module_.portalmod({"clear-calls"}), 0);
    EXPECT_EQ(module_.calls(), std::vector<std::string>{});
}

TEST_F(PortalModuleTest, EventChannel)
{
    ASSERT_TRUE(module_.load());
    int sock = km_portal_user_rcv_msg_init();
    ASSERT_GE(sock, 0);
    struct timeval timeout = {0, 200 * 1000};
    ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);

    // Nothing pending: the receive gives up after the socket's timeout.
    json_ptr doc(cJSON_CreateObject());
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_NE(km_portal_user_rcv_msg(sock, doc.get()), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(compact(doc.get()), "{}");

    ASSERT_EQ(module_.portalmod({"kick", "192.168.0.33"}), 0);
    ASSERT_EQ(module_.portalmod({"event", R"({"Mac":"AA:BB:CC:DD:EE:01","Reason":3})"}), 0);
    ASSERT_EQ(module_.portalmod({"fail", "user_rcv_msg"}), 0);
    ASSERT_EQ(module_.portalmod({"kick", "192.168.0.34"}), 0);
    // Malformed events are refused and put nothing in the queue; otherwise the receive in the
    // other thread below would find one and not block.
    EXPECT_NE(module_.portalmod({"kick", "not-an-address"}), 0);
    EXPECT_NE(module_.portalmod({"event", "[1]"}), 0);

    EXPECT_EQ(km_portal_user_rcv_msg(sock, doc.get()), 0);
    EXPECT_EQ(compact(doc.get()), R"({"Ip":"192.168.0.33"})");
    doc.reset(cJSON_CreateObject());
    EXPECT_EQ(km_portal_user_rcv_msg(sock, doc.get()), 0);
    EXPECT_EQ(compact(doc.get()), R"({"Mac":"AA:BB:CC:DD:EE:01","Reason":3})");
    doc.reset(cJSON_CreateObject());
    errno = 0;
    EXPECT_NE(km_portal_user_rcv_msg(sock, doc.get()), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(km_portal_user_rcv_msg(sock, doc.get()), 0);
    EXPECT_EQ(compact(doc.get()), R"({"Ip":"192.168.0.34"})");

    // Control calls go on while a receive is blocked in another thread.
    timeout = {5, 0};
    ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    // errno belongs to the thread, so its text is taken inside the lambda right after the call and
    // handed out through the future.
    auto blocked = std::async(std::launch::async, [sock] {
        json_ptr event(cJSON_CreateObject());
        int rc = km_portal_user_rcv_msg(sock, event.get());
        return std::make_pair(rc, rc == 0 ? std::string() : std::string(strerror(errno)));
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(km_portal_enable(), 0);
    // Removing the module breaks the connection: the reader gets an error at once.
    ASSERT_EQ(module_.shell("rmmod portal"), 0);
    // 2 s is well under the 5 s receive timeout, so an end within it comes from the broken
    // connection and not from the timeout.
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), std::make_pair(-1, std::string(strerror(ECONNRESET))));
    // The socket still has to be released after the module is gone, and that succeeds; from then
    // on the number is no valid descriptor, hence EBADF below.
    EXPECT_EQ(km_netlink_user_socket_deinit(sock), 0);

    errno = 0;
    EXPECT_NE(km_portal_user_rcv_msg(sock, doc.get()), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(PortalModuleTest, EventChannelOpenCanFail)
{
    ASSERT_TRUE(module_.load());
    // One failure is armed, so the first open fails and the second works; the failed one must not
    // be counted, which Listeners being 1 shows.
    ASSERT_EQ(module_.portalmod({"fail", "km_portal_user_rcv_msg_init"}), 0);
    errno = 0;
    EXPECT_LT(km_portal_user_rcv_msg_init(), 0);
    EXPECT_EQ(errno, EIO);
    int sock = km_portal_user_rcv_msg_init();
    EXPECT_GE(sock, 0);
    json_ptr state = module_.state();
    EXPECT_EQ(cJSON_GetObjectItem(state.get(), "Listeners")->valueint, 1);
    // Closing comes before the log is read and adds no line to it: only the two opens appear.
    km_netlink_user_socket_deinit(sock);
    EXPECT_EQ(module_.calls(), (std::vector<std::string>{"km_portal_user_rcv_msg_init -> failed",
                                                         "km_portal_user_rcv_msg_init"}));
}

} // namespace
