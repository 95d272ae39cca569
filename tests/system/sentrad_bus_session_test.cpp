// Logins are never lost to a restart: sentrad keeps its session at the broker, so the
// requests published while it is killed and started again, or while the broker restarts
// (whoever comes back to it first), wait for it, and each is answered once; the messages
// the broker sends again after they were handled are not handled again, and nobody is
// logged in twice.  The one exception is the request sentrad is killed in the middle of:
// it is handled again after the restart (so it is never lost), and when the kill came
// after its answer was sent, that answer is sent twice.  The logins are published as the
// portal web server publishes them: by the host bus, in this process.
#include <signal.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus.h"
#include "tests/support/bus_loop.h"
#include "tests/support/device.h"
#include "tests/support/portal_module.h"

namespace {

using lines_t = std::vector<std::string>;
using test_device::read_text;
using test_device::wait_until;

constexpr int kLogins = 800;
const std::string kNotice = "/goform/localMsg?msg=portal.auth.result&data=";
// The answer to the probe "bad~request": refused, with no extra information.
const std::string kProbeAnswer = "3~";

class BusSessionTest : public test_device::DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(module_.prepare());
        dev.set_config("portal.enable", "1");
        dev.set_config("lan.portal_ip", "192.168.0.254");
        pid_t web = dev.start_program("portal_web", "portal_web/portal_web");
        ASSERT_GT(web, 0);
        ASSERT_TRUE(dev.wait_output(web, "listening")) << dev.output(web);
        bus_.start();
        ASSERT_TRUE(bus_.wait_ready());
        start_sentrad();
    }
    void TearDown() override
    {
        bus_.stop();
        DeviceTest::TearDown();
        module_.remove();
    }

    // Starts sentrad and waits until it takes logins (its subscriptions are in place).
    void start_sentrad()
    {
        std::string why;
        sentrad_ = dev.start_sentrad(&why);
        ASSERT_GT(sentrad_, 0) << why;
        size_t before = answers().size();
        bool taken = false;
        for (int attempt = 0; attempt < 100 && !taken; attempt++) {
            ASSERT_TRUE(send("auth.request.auth", "bad~request"));
            taken = wait_until([&] { return answers().size() > before; }, 200);
        }
        ASSERT_TRUE(taken) << "sentrad takes no logins";
        // A probe sent while sentrad was still subscribing may be answered later on (the
        // broker keeps it for the session): the logins' count leaves probe answers out.
        probes_ = answers().size();
    }

    // Publishes a text with its NUL, as the daemons and the web server do.
    static bool send(const char *topic, const std::string &text)
    {
        return verezar_publish(topic, text.c_str(), (unsigned int)text.size() + 1) == 0;
    }

    // The data of every result notice the web server got, in order.
    lines_t answers() const
    {
        lines_t out;
        std::istringstream in(read_text(dev.path("/var/log/webstub.log")));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(kNotice, 0) == 0)
                out.push_back(line.substr(kNotice.size()));
        return out;
    }

    // The tag of guest i of this round.
    std::string tag(int i) const { return "g" + std::to_string(round_ * kLogins + i); }

    // Publishes kLogins one-key logins, guest i of round r at 10.<r+1>.<i/200>.<i%200+1>
    // with its tag as its extra information.
    void publish_logins()
    {
        for (int i = 0; i < kLogins; i++) {
            char request[96];
            snprintf(request, sizeof request, "onekey~x~x~02:00:00:%02X:%02X:%02X~10.%d.%d.%d~%s", round_ + 1,
                     i >> 8 & 0xFF, i & 0xFF, round_ + 1, i / 200, i % 200 + 1, tag(i).c_str());
            ASSERT_TRUE(send("auth.request.auth", request)) << i;
        }
    }

    // Waits for an answer to every login, then until no answer has come for 1.5 s (so an
    // answer given twice is seen): every guest's is "0~g<i>", exactly once, but for at
    // most `killed_in` (0 or 1) logins answered twice.
    void expect_each_login_answered_once(int killed_in = 0)
    {
        auto count = [&] {
            std::map<std::string, int> times;
            lines_t all = answers();
            for (size_t i = probes_; i < all.size(); i++)
                if (all[i] != kProbeAnswer)
                    times[all[i]]++;
            return times;
        };
        auto all_answered = [&] {
            std::map<std::string, int> times = count();
            for (int i = 0; i < kLogins; i++)
                if (!times.count("0~" + tag(i)))
                    return false;
            return true;
        };
        EXPECT_TRUE(wait_until(all_answered, 120000)) << "not every login was answered";
        for (size_t seen = answers().size(); wait_until([&] { return answers().size() != seen; }, 1500);)
            seen = answers().size();
        std::map<std::string, int> times = count();
        int twice = 0;
        for (int i = 0; i < kLogins; i++) {
            std::string answer = "0~" + tag(i);
            if (times[answer] == 2 && twice < killed_in)
                twice++;
            else
                EXPECT_EQ(times[answer], 1) << answer;
            times.erase(answer);
        }
        for (const auto &other : times)
            ADD_FAILURE() << "unexpected answer " << other.first << " (" << other.second << " times)";
        // Nobody is on line twice.
        EXPECT_EQ(dev.query("/var/mem.db", "SELECT `ip` FROM `auth-online` GROUP BY `ip` HAVING count(*) > 1"),
                  lines_t{});
    }

    portal_module_fixture module_;
    testsupport::BusLoop bus_;
    pid_t sentrad_ = -1;
    size_t probes_ = 0; // answers to the probes of start_sentrad, before the logins
    int round_ = 0;     // tests with several bursts give each its own guests
};

TEST_F(BusSessionTest, LoginsPublishedWhileSentradIsKilledAndRestartedAreAnsweredOnce)
{
    publish_logins();
    // Killed in the middle of the burst: the rest waits at the broker.
    ASSERT_TRUE(wait_until([&] { return answers().size() >= probes_ + kLogins / 10; }, 30000));
    ASSERT_EQ(kill(sentrad_, SIGKILL), 0);
    dev.wait_exit(sentrad_);
    size_t answered = answers().size() - probes_;
    ASSERT_LT(answered, (size_t)kLogins) << "the burst was over before the kill: nothing was left to lose";

    std::string why;
    sentrad_ = dev.start_sentrad(&why);
    ASSERT_GT(sentrad_, 0) << why;
    expect_each_login_answered_once(1);
}

TEST_F(BusSessionTest, LoginsQueuedWhenTheBrokerRestartsAreAnsweredOnce)
{
    publish_logins();
    ASSERT_TRUE(wait_until([&] { return answers().size() >= probes_ + kLogins / 10; }, 30000));
    std::string why;
    ASSERT_TRUE(dev.restart_broker(&why)) << why;
    ASSERT_LT(answers().size() - probes_, (size_t)kLogins) << "the burst was over before the restart";
    expect_each_login_answered_once();
    EXPECT_TRUE(dev.running(sentrad_));
}

// The broker restarts while sentrad is stopped (so this process's bus is back at the
// broker first) and logins are published before sentrad runs again: sentrad's session,
// restored from what the broker saved, takes them, and each is answered once.
TEST_F(BusSessionTest, LoginsPublishedBeforeSentradIsBackFromABrokerRestartAreAnsweredOnce)
{
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "broker killed" : "broker stopped");
        size_t before = answers().size();
        ASSERT_EQ(kill(sentrad_, SIGSTOP), 0);
        std::string why;
        ASSERT_TRUE(dev.restart_broker(&why, crash)) << why;
        ASSERT_TRUE(bus_.wait_ready());
        probes_ = before;
        publish_logins();
        ASSERT_EQ(kill(sentrad_, SIGCONT), 0);
        expect_each_login_answered_once();
        round_++;
    }
    EXPECT_TRUE(dev.running(sentrad_));
}

// After the broker was killed it counts its packet ids from what it saved last, so new
// messages come with the ids of messages sentrad handled: the same requests again are new
// requests all the same, and every one is answered.
TEST_F(BusSessionTest, TheSameRequestsAfterABrokerCrashAreEachHandled)
{
    constexpr int kRepeats = 20;
    auto probe_answers = [&] {
        lines_t all = answers();
        return std::count(all.begin() + (std::ptrdiff_t)probes_, all.end(), kProbeAnswer);
    };
    std::string why;
    // A clean restart first: the broker's saved state then has sentrad's packet ids as
    // they are before the requests.
    ASSERT_TRUE(dev.restart_broker(&why)) << why;
    ASSERT_TRUE(bus_.wait_ready());
    for (int round = 1; round <= 2; round++) {
        for (int i = 0; i < kRepeats; i++)
            ASSERT_TRUE(send("auth.request.auth", "bad~request"));
        EXPECT_TRUE(wait_until([&] { return probe_answers() >= round * kRepeats; }, 30000))
            << "round " << round << ": " << probe_answers() << " answers";
        if (round == 1) {
            ASSERT_TRUE(dev.restart_broker(&why, true)) << why;
            ASSERT_TRUE(bus_.wait_ready());
        }
    }
    EXPECT_EQ(probe_answers(), 2 * kRepeats);
}

} // namespace
