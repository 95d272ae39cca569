// The host bus on a private broker: delivery to the handlers, payload bytes, threads,
// timers, a missing or restarted broker, and the mesh hand-off as a bridge sees it.
#include "platform/bus.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/bus_control.h"
#include "platform/host/sim_clock.h"
#include "tests/support/broker.h"
#include "tests/support/bus_client.h"
#include "tests/support/bus_loop.h"

using namespace std::chrono_literals;
using testsupport::BrokerTest;
using testsupport::BusClient;
using testsupport::BusLoop;

namespace {

// One handler call as the handler saw it.
struct Call {
    // Number of the handler that ran: 1, 2 and 3 for first(), second() and third(), 4 for
    // forwarder().
    int handler;
    std::string topic;
    std::string bytes; // the `len` bytes
    // Read at index `len`, one past the payload, so record() relies on data holding len + 1
    // readable bytes.
    bool terminated;   // a NUL right after them
    std::thread::id thread;
};

// Guards g_calls, which handlers fill on the bus thread while the test thread reads it.
std::mutex g_mutex;
std::condition_variable g_changed;
// Calls in order of arrival. Waiting removes nothing, so counts are totals since SetUp(): a test
// that has seen one call and expects two more waits for 3.
std::vector<Call> g_calls;

void record(int handler, const char *type, void *data, unsigned int len)
{
    const char *bytes = static_cast<const char *>(data);
    // Topic and payload are copied into strings, so a Call stays valid after the handler returns.
    // The explicit length keeps NULs inside the payload.
    Call c{handler, type ? type : "(null)", std::string(bytes, len), bytes[len] == '\0', std::this_thread::get_id()};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(std::move(c));
    g_changed.notify_all();
}

// Waits until `count` calls were recorded; returns them all.
std::vector<Call> wait_calls(size_t count, std::chrono::milliseconds timeout = 10s)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate is tested before sleeping, so calls that came in earlier count. On a time-out
    // the list is returned as it stands, perhaps too short, which is why callers check its size; a
    // timeout of 0ms just takes a snapshot.
    g_changed.wait_for(lock, timeout, [&] { return g_calls.size() >= count; });
    return g_calls;
}

void first(const char *type, void *data, unsigned int len)
{
    // Must come before the memset, which overwrites the payload and the NUL after it.
    record(1, type, data, len);
    // Scribbles over its copy: the next handlers must still get the message as sent.
    memset(data, 'X', len + 1);
}
void second(const char *type, void *data, unsigned int len) { record(2, type, data, len); }
void third(const char *type, void *data, unsigned int len) { record(3, type, data, len); }

// A handler that hands what it gets to the mesh, with its own arguments.
void forwarder(const char *type, void *data, unsigned int len)
{
    record(4, type, data, len);
    mesh_sync_msg(type, data, len);
}

std::string bytes_of(const void *data, size_t len) { return std::string(static_cast<const char *>(data), len); }

// Fixture for the tests that need a broker. A test subscribes, calls start(), publishes, then
// reads the recorded calls through wait_calls(); the handlers are plain functions, so the record
// is global rather than a member.
class BusTest : public BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        std::lock_guard<std::mutex> lock(g_mutex);
        // The list is global and would otherwise carry the calls of an earlier test into this
        // one's counts.
        g_calls.clear();
    }
    void TearDown() override
    {
        // The loop is stopped first, so that it does not run on while the base fixture takes down
        // what it set up.
        loop_.stop();
        BrokerTest::TearDown();
    }
    // Returns once the bus is connected, so it suits only tests whose broker is up; a test that
    // begins without one calls loop_.start() itself.
    void start()
    {
        loop_.start();
        ASSERT_TRUE(loop_.wait_ready()) << "the bus did not connect";
    }

    BusLoop loop_;
};

TEST_F(BusTest, HandlersRunInSubscriptionOrderWithTheSameData)
{
    ASSERT_EQ(verezar_subscribe("test.order", first), 0);
    ASSERT_EQ(verezar_subscribe("test.order", second), 0);
    ASSERT_EQ(verezar_subscribe("test.order", third), 0);
    ASSERT_EQ(verezar_subscribe("test.other", third), 0);
    start();

    // Length 6 is the five letters plus the literal's NUL: the NUL is part of the payload here,
    // and the terminator the handlers look for comes after it.
    ASSERT_EQ(verezar_publish("test.order", "hello", 6), 0);
    ASSERT_EQ(verezar_publish("test.other", "other", 6), 0);
    // Three handlers on test.order and one on test.other make four calls.
    std::vector<Call> calls = wait_calls(4);
    ASSERT_EQ(calls.size(), 4u);
    for (int i = 0; i < 3; i++) {
        // Call 0 must come from handler 1, call 1 from handler 2 and so on. As handler 1
        // overwrites its data, the byte check on calls 1 and 2 shows that they did not get the
        // spoiled buffer.
        EXPECT_EQ(calls[i].handler, i + 1);
        EXPECT_EQ(calls[i].topic, "test.order");
        EXPECT_EQ(calls[i].bytes, std::string("hello", 6)) << "handler " << i + 1;
        EXPECT_TRUE(calls[i].terminated);
        EXPECT_EQ(calls[i].thread, loop_.thread_id());
    }
    EXPECT_EQ(calls[3].handler, 3);
    EXPECT_EQ(calls[3].topic, "test.other");
}

TEST_F(BusTest, PayloadsTravelVerbatimAndReachHandlersTerminated)
{
    ASSERT_EQ(verezar_subscribe("test.bytes", second), 0);
    start();
    // A second, independent subscriber, so the payload is checked on the wire as well as after the
    // bus has handed it over.
    BusClient wire;
    ASSERT_TRUE(wire.subscribe("test.bytes"));

    int32_t account_id = 0x01020304;
    // 1u << 20 is 1,048,576 bytes, the largest length the bus takes; the last check of this test
    // sends one byte more and expects a refusal.
    std::string big(1u << 20, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (char &c : big)
        c = (char)(random() & 0xff);
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"4-byte account id", bytes_of(&account_id, sizeof(account_id))},
        {"text with its NUL", std::string("portal~1~2", 11)},
        {"zero bytes", ""},
        {"NULs and high bytes", std::string("\0\xff\0\x80", 4)},
        {"largest payload", big},
    };
    for (const auto &c : cases)
        ASSERT_EQ(verezar_publish("test.bytes", c.bytes.data(), (unsigned int)c.bytes.size()), 0) << c.name;
    ASSERT_EQ(verezar_publish("test.bytes", nullptr, 0), 0) << "null data with length 0";

    // Five cases plus the null-data message sent after them: 6.
    size_t count = sizeof(cases) / sizeof(cases[0]) + 1;
    std::vector<Call> calls = wait_calls(count);
    std::vector<testsupport::BusMessage> seen = wire.collect("test.bytes", count, 10s);
    ASSERT_EQ(calls.size(), count);
    ASSERT_EQ(seen.size(), count);
    for (size_t i = 0; i < count; i++) {
        // Index 5 is the null-data message, which must arrive as an empty payload. The conditional
        // yields a temporary string that the reference keeps alive for this round.
        const std::string &sent = i < count - 1 ? cases[i].bytes : std::string();
        const char *name = i < count - 1 ? cases[i].name : "null data";
        EXPECT_EQ(calls[i].bytes.size(), sent.size()) << name;
        // Compared inside EXPECT_TRUE, so a mismatch prints the case name and not a megabyte of
        // random bytes.
        EXPECT_TRUE(calls[i].bytes == sent) << name;
        EXPECT_TRUE(calls[i].terminated) << name;
        EXPECT_TRUE(seen[i].payload == sent) << name << " on the wire";
    }
    EXPECT_EQ(verezar_publish("test.bytes", big.data(), (unsigned int)big.size() + 1), -1) << "too large";
}

TEST_F(BusTest, TextFromOtherProcessesWithoutItsNulIsTerminated)
{
    ASSERT_EQ(verezar_subscribe("test.text", second), 0);
    start();
    BusClient other;
    ASSERT_TRUE(other.publish("test.text", "hello"));
    // mosquitto_pub sends just the five characters of its -m text, so the NUL that the handler
    // finds must have been added on the receiving side.
    std::string cli = "mosquitto_pub --unix '" + device().socket_path() + "' -t test.text -m world";
    ASSERT_EQ(system(cli.c_str()), 0) << cli;

    std::vector<Call> calls = wait_calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, "hello");
    EXPECT_EQ(calls[1].bytes, "world");
    EXPECT_TRUE(calls[0].terminated);
    EXPECT_TRUE(calls[1].terminated);
}

TEST_F(BusTest, PublishFromAnotherThreadRunsTheHandlerOnTheBusThread)
{
    ASSERT_EQ(verezar_subscribe("test.thread", second), 0);
    start();
    std::thread publisher([] { EXPECT_EQ(verezar_publish("test.thread", "from a thread", 14), 0); });
    // Taken before join(), since a joined std::thread reports the empty id and the comparison
    // below would then prove nothing.
    std::thread::id publisher_id = publisher.get_id();
    publisher.join();

    std::vector<Call> calls = wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, std::string("from a thread", 14));
    EXPECT_EQ(calls[0].thread, loop_.thread_id());
    EXPECT_NE(calls[0].thread, publisher_id);
}

TEST_F(BusTest, SubscriptionWhileRunningTakesEffect)
{
    start();
    // Subscribes off the bus thread while the loop is running; the join makes sure the call has
    // returned before anything is sent.
    std::thread([] { EXPECT_EQ(verezar_subscribe("test.late", second), 0); }).join();
    BusClient other;
    // The subscription reaches the broker a moment later: send until it is in place.
    for (int i = 0; i < 200 && wait_calls(1, 0ms).empty(); i++) {
        ASSERT_TRUE(other.publish("test.late", "late"));
        // Each round waits up to 25 ms for a call, so 200 rounds give the subscription about 5 s.
        wait_calls(1, 25ms);
    }
    // Several "late" messages may have arrived by now, so no exact count is checked.
    std::vector<Call> calls = wait_calls(1);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].topic, "test.late");
}

TEST_F(BusTest, MissingBrokerAtStartIsRetriedAndQueuedMessagesGoOut)
{
    ASSERT_TRUE(device().stop_broker());
    ASSERT_EQ(verezar_subscribe("test.queued", second), 0);
    ASSERT_EQ(verezar_publish("test.queued", "early", 6), 0) << "queued before the loop runs";
    testing::internal::CaptureStderr();
    // Not start(), which would wait for a connection that cannot come up yet.
    loop_.start();
    std::this_thread::sleep_for(300ms); // a few failed attempts
    ASSERT_EQ(verezar_publish("test.queued", "while down", 11), 0);
    // Even a message for a handler in the same process goes through the broker, so nothing may
    // arrive while it is down.
    EXPECT_TRUE(wait_calls(1, 0ms).empty());
    ASSERT_TRUE(device().start_broker()) << device().error();

    // A broker passes a message only to those subscribed at that moment, so both arrive only if
    // the subscription is renewed before the queue is sent.
    std::vector<Call> calls = wait_calls(2);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, std::string("early", 6));
    EXPECT_EQ(calls[1].bytes, std::string("while down", 11));
    EXPECT_NE(log.find("cannot reach the message broker at " + device().socket_path()), std::string::npos) << log;
}

TEST_F(BusTest, BrokerRestartReconnectsAndResubscribes)
{
    ASSERT_EQ(verezar_subscribe("test.restart", second), 0);
    start();
    {
        BusClient before;
        ASSERT_TRUE(before.publish("test.restart", "before"));
        // Waiting here fixes "before" as call 0, so the messages queued during the outage are
        // calls 1 and 2.
        ASSERT_EQ(wait_calls(1).size(), 1u);
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(device().stop_broker()) << device().error();
    ASSERT_EQ(verezar_publish("test.restart", "down 1", 7), 0);
    ASSERT_EQ(verezar_publish("test.restart", "down 2", 7), 0);
    ASSERT_TRUE(device().start_broker()) << device().error();

    std::vector<Call> calls = wait_calls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].bytes, std::string("down 1", 7));
    EXPECT_EQ(calls[2].bytes, std::string("down 2", 7));
    // A fresh client, as the broker has been replaced since the first one connected.
    BusClient after;
    ASSERT_TRUE(after.publish("test.restart", "after"));
    calls = wait_calls(4);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].bytes, "after");
    EXPECT_NE(log.find("lost the message broker"), std::string::npos) << log;
}

TEST_F(BusTest, QueueWhileDisconnectedIsBoundedAndKeepsWhatItTook)
{
    ASSERT_EQ(verezar_subscribe("test.bound", second), 0);
    start();
    ASSERT_TRUE(device().stop_broker()) << device().error();
    testing::internal::CaptureStderr();
    std::string chunk(64 * 1024, 'q');
    // Both the count of accepted messages and the number of the next one. The refused message
    // carries the final value, so those delivered are numbered 0 to accepted - 1.
    unsigned int accepted = 0;
    for (; accepted < 1000; accepted++) {
        // The first four bytes of each chunk carry its number, which the last loop reads back to
        // check order and loss.
        memcpy(&chunk[0], &accepted, sizeof(accepted));
        if (verezar_publish("test.bound", chunk.data(), (unsigned int)chunk.size()) != 0)
            break;
    }
    std::string log = testing::internal::GetCapturedStderr();
    // About 8 MiB of 64 KiB messages, then refusals.
    EXPECT_GT(accepted, 100u);
    // 8 MiB / 64 KiB is 128 messages; the limits leave room for the queue's own overhead per
    // message.
    EXPECT_LT(accepted, 130u);
    EXPECT_NE(log.find("message queue full"), std::string::npos) << log;
    ASSERT_TRUE(device().start_broker()) << device().error();

    std::vector<Call> calls = wait_calls(accepted, 20s);
    ASSERT_EQ(calls.size(), accepted);
    for (unsigned int i = 0; i < accepted; i++) {
        unsigned int seq;
        memcpy(&seq, calls[i].bytes.data(), sizeof(seq));
        ASSERT_EQ(seq, i);
        ASSERT_EQ(calls[i].bytes.size(), chunk.size());
    }
}

TEST_F(BusTest, MeshGetsTopicAndPayloadUnderItsNamespace)
{
    ASSERT_EQ(verezar_subscribe("mesh.sync.table", second), 0);
    start();
    BusClient bridge;
    ASSERT_TRUE(bridge.subscribe("mesh/out/#"));

    // A null topic is accepted and ignored. Had it been sent, it would show up as seen[0] below.
    EXPECT_EQ(mesh_sync_msg(nullptr, "nothing", 8), 0); // sends nothing
    const char table[] = "/var/mem.db~auth-online";
    ASSERT_EQ(mesh_sync_msg("mesh.sync.table", table, sizeof(table)), 0);
    ASSERT_EQ(mesh_sync_msg("auth.update.online.users", nullptr, 0), 0);
    // Null data is fine with length 0, as in the call above, but not with a length that promises
    // bytes.
    EXPECT_EQ(mesh_sync_msg("mesh.sync.table", nullptr, 3), -1);

    std::vector<testsupport::BusMessage> seen = bridge.collect("mesh/out/#", 2, 10s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].topic, "mesh/out/mesh.sync.table");
    EXPECT_EQ(seen[0].payload, std::string(table, sizeof(table)));
    EXPECT_EQ(seen[1].topic, "mesh/out/auth.update.online.users");
    EXPECT_EQ(seen[1].payload, "");

    // What goes to the mesh is not a local message.
    ASSERT_EQ(verezar_publish("mesh.sync.table", "local", 6), 0);
    // second() listens on the topic that was handed to the mesh earlier, so a local delivery of
    // that table would be call 0 in place of "local".
    std::vector<Call> calls = wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, std::string("local", 6));
}

TEST_F(BusTest, MessageFromTheMeshReachesHandlersAndIsNotSentBack)
{
    // forwarder() passes on everything it gets, so a message from the mesh would go straight back
    // unless mesh_sync_msg() holds it back while such a message is being handled.
    ASSERT_EQ(verezar_subscribe("auth.user.offline", forwarder), 0);
    ASSERT_EQ(verezar_subscribe("auth.update.online.users", forwarder), 0);
    start();
    BusClient bridge;
    ASSERT_TRUE(bridge.subscribe("mesh/out/#"));

    const char offline[] = "portal~XXX~XXX~10.0.0.5";
    ASSERT_TRUE(bridge.publish("mesh/in/auth.user.offline", offline, sizeof(offline)));
    ASSERT_TRUE(bridge.publish("mesh/in/auth.update.online.users", "", 0));
    std::vector<Call> calls = wait_calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].topic, "auth.user.offline");
    EXPECT_EQ(calls[0].bytes, std::string(offline, sizeof(offline)));
    EXPECT_EQ(calls[1].topic, "auth.update.online.users");
    EXPECT_EQ(calls[1].bytes, "");
    EXPECT_TRUE(calls[1].terminated);

    // A local message on the same topic is forwarded; it must be the first thing the
    // bridge sees, so the two from the mesh were not sent back.
    ASSERT_EQ(verezar_publish("auth.user.offline", "local", 6), 0);
    std::optional<testsupport::BusMessage> out = bridge.wait_for("mesh/out/#");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->topic, "mesh/out/auth.user.offline");
    EXPECT_EQ(out->payload, std::string("local", 6));
}

std::atomic<int> g_inside{0};
std::atomic<bool> g_overlap{false};
std::atomic<int> g_ticks{0};
std::atomic<int> g_slow_calls{0};
std::atomic<bool> g_tick_args_ok{true};
std::thread::id g_tick_thread;
int g_cookie;

// Marks a callback as running. fetch_add returns the count before the addition: 0 when nobody is
// inside, 1 when another callback has not left yet, which sets g_overlap for good. Each caller
// must decrement g_inside on its way out.
void enter()
{
    if (g_inside.fetch_add(1) != 0)
        g_overlap = true;
}

void tick(const char *type, void *data, unsigned int len)
{
    enter();
    if (type != nullptr || data != &g_cookie || len != 0)
        g_tick_args_ok = false;
    g_tick_thread = std::this_thread::get_id();
    g_ticks++;
    g_inside--;
}

void slow(const char *, void *, unsigned int)
{
    enter();
    // Keeps the handler inside for a while, so that a timer run on another thread would be likely
    // to meet it.
    std::this_thread::sleep_for(1ms);
    g_slow_calls++;
    g_inside--;
}

TEST_F(BusTest, TimersRunOnTheBusThreadNeverBesideHandlers)
{
    // Every 5 ms, so 20 ticks need about 100 ms, as do 100 slow calls of 1 ms: the two are busy
    // over the same stretch of time.
    ASSERT_EQ(verezar_set_interval(0.005, tick, &g_cookie), 0);
    ASSERT_EQ(verezar_subscribe("test.slow", slow), 0);
    start();
    BusClient other;
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(other.publish("test.slow", "x"));
    // Only a limit for a run that hangs; the loop normally ends as soon as both counts are
    // reached.
    auto until = std::chrono::steady_clock::now() + 20s;
    while ((g_slow_calls < 100 || g_ticks < 20) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);

    EXPECT_EQ(g_slow_calls.load(), 100);
    EXPECT_GE(g_ticks.load(), 20);
    EXPECT_FALSE(g_overlap.load());
    EXPECT_TRUE(g_tick_args_ok.load()) << "timer arguments: null topic, the arg as data, length 0";
    EXPECT_EQ(g_tick_thread, loop_.thread_id());
}

std::atomic<int> g_minute_ticks{0};

void minute_tick(const char *, void *, unsigned int) { g_minute_ticks++; }

// The device's uptime moved on (its shift file, as devsim/devclock writes it) brings a
// timer the shift passes due at once, and only once.
TEST_F(BusTest, TimerPassedByAShiftOfTheDevicesUptimeRunsOnceAtOnce)
{
    ASSERT_EQ(verezar_set_interval(60.0, minute_tick, nullptr), 0);
    start();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_minute_ticks.load(), 0);
    // The shift of 150 s passes the runs due at 60 s and 120 s, yet a single run is expected.
    ASSERT_EQ(sim_clock_file_shift(150, 0), 0);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (g_minute_ticks.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_minute_ticks.load(), 1);
    // Leaves time for a wrongly made-up second run to show itself.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(g_minute_ticks.load(), 1) << "a shift makes up no missed runs";
}

constexpr uint32_t burst_per_thread = 50000;
// The sequence number expected next from each sender, 0 and 1.
std::atomic<uint32_t> g_burst_next[2];
std::atomic<uint32_t> g_burst_total{0};
std::atomic<uint32_t> g_burst_out_of_order{0};

void burst(const char *, void *data, unsigned int len)
{
    uint32_t sender, seq;
    if (len != 8) {
        g_burst_out_of_order++;
        return;
    }
    memcpy(&sender, data, 4);
    memcpy(&seq, static_cast<char *>(data) + 4, 4);
    // The sender is checked first because it indexes a two-element array. The expected number does
    // not move on a mismatch: if message 5 is lost, 6 and all later ones from that sender count as
    // out of order.
    if (sender > 1 || seq != g_burst_next[sender]) {
        g_burst_out_of_order++;
        return;
    }
    g_burst_next[sender]++;
    g_burst_total++;
}

TEST_F(BusTest, BurstFromTwoThreadsArrivesWholeAndInOrder)
{
    g_burst_next[0] = g_burst_next[1] = 0;
    ASSERT_EQ(verezar_subscribe("test.burst", burst), 0);
    start();
    std::atomic<uint32_t> refused{0};
    auto send = [&](uint32_t sender) {
        for (uint32_t seq = 0; seq < burst_per_thread; seq++) {
            char payload[8];
            memcpy(payload, &sender, 4);
            memcpy(payload + 4, &seq, 4);
            if (verezar_publish("test.burst", payload, sizeof(payload)) != 0)
                refused++;
        }
    };
    std::thread a(send, 0u), b(send, 1u);
    a.join();
    b.join();
    auto until = std::chrono::steady_clock::now() + 120s;
    // Each message received raises exactly one of the two counters, so the wait ends at 100,000
    // even when some are out of order.
    while (g_burst_total + g_burst_out_of_order < 2 * burst_per_thread && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);

    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(g_burst_out_of_order.load(), 0u);
    // The last number is 49,999 and raises the expected one to 50,000, so equality means that none
    // was lost.
    EXPECT_EQ(g_burst_next[0].load(), burst_per_thread);
    EXPECT_EQ(g_burst_next[1].load(), burst_per_thread);
}

// Uses no fixture: the refusals are expected from the calls themselves, with no loop started.
TEST(BusInterface, RefusesWhatCannotTravel)
{
    // `+` and `#` are MQTT wildcards, mesh/in/ and mesh/out/ belong to the bridge's traffic, and
    // the last entry is not valid UTF-8.
    const char *bad_topics[] = {nullptr, "", "a/+", "a/#", "#", "mesh/in/x", "mesh/out/x", "\xff\xfe"};
    for (const char *t : bad_topics) {
        const char *name = t ? t : "(null)";
        EXPECT_EQ(verezar_publish(t, "x", 2), -1) << name;
        EXPECT_EQ(verezar_subscribe(t, second), -1) << name;
        // mesh_sync_msg() returns 0 for a null topic, not -1, so that entry is left out here.
        if (t) {
            EXPECT_EQ(mesh_sync_msg(t, "x", 2), -1) << name;
        }
    }
    EXPECT_EQ(verezar_subscribe("ok", nullptr), -1);
    EXPECT_EQ(verezar_publish("ok", nullptr, 3), -1);
    // NAN compares false with everything, so a plain test for s <= 0 would let it through.
    const double bad_intervals[] = {0.0, -1.0, NAN, INFINITY};
    for (double s : bad_intervals)
        EXPECT_EQ(verezar_set_interval(s, tick, nullptr), -1) << s;
    EXPECT_EQ(verezar_set_interval(1.0, nullptr, nullptr), -1);
    EXPECT_EQ(verezar_reset(), 0);
}

} // namespace
