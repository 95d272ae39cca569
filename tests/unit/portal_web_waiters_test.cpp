// The requests that wait for a notice: each answer reaches its own request exactly once,
// late ones are told so, and nothing is answered twice under concurrent notices.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "portal_web/waiters.h"

namespace {

using portal_web::notice_t;
using portal_web::waiters;

// Counts the calls instead of just noting one, so that a request answered twice shows up.
struct outcome {
    int calls = 0;
    bool timed_out = false;
    std::string first_field;
};

// A null notice means the wait ended without an answer. The callback keeps a bare pointer, so the
// outcome must live until it has run.
waiters::done_t record(outcome *o)
{
    return [o](const notice_t *n) {
        o->calls++;
        o->timed_out = !n;
        if (n && !n->fields.empty())
            o->first_field = n->fields[0];
    };
}

notice_t notice(const std::string &field) { return notice_t{"portal.auth.result", {field}}; }

TEST(PortalWebWaiters, EachAnswerReachesItsOwnRequestOnce)
{
    // The waiters read the time through this variable, so a test moves the clock by assigning to
    // it and needs no sleep.
    int64_t now = 0;
    waiters w([&] { return now; });
    outcome a, b;
    std::string ta = w.add(10000, record(&a));
    std::string tb = w.add(10000, record(&b));
    ASSERT_NE(ta, tb);
    EXPECT_EQ(ta.find('~'), std::string::npos);
    EXPECT_LE(ta.size(), 99u);

    // The second request is answered first, so only the token can have chosen the callback.
    EXPECT_TRUE(w.answer(tb, notice("3")));
    EXPECT_FALSE(w.answer(tb, notice("0"))) << "answered already";
    EXPECT_FALSE(w.answer("w1", notice("0"))) << "a guessed token";
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.first_field, "3");
    EXPECT_TRUE(w.answer(ta, notice("0")));
    EXPECT_EQ(a.first_field, "0");
    EXPECT_EQ(w.size(), 0u);
}

TEST(PortalWebWaiters, DeadlinesEndRequestsAndLateAnswersAreDropped)
{
    int64_t now = 1000;
    waiters w([&] { return now; });
    outcome early, late, ended;
    std::string t_early = w.add(100, record(&early));
    w.add(10000, record(&late));
    std::string t_ended = w.add(10000, record(&ended));
    // Added at 1000 with 100 to wait, the request is due at 1100: it still waits at 1099 and ends
    // at exactly 1100.
    now = 1099;
    EXPECT_EQ(w.expire(), 0u);
    now = 1100;
    EXPECT_EQ(w.expire(), 1u);
    EXPECT_EQ(early.calls, 1);
    EXPECT_TRUE(early.timed_out);
    EXPECT_FALSE(w.answer(t_early, notice("0"))) << "the notice came too late";
    EXPECT_EQ(early.calls, 1);

    EXPECT_TRUE(w.end(t_ended));
    EXPECT_TRUE(ended.timed_out);
    EXPECT_FALSE(w.end(t_ended));
    // Only "late" is still waiting. Closing calls it with a null notice, just as a deadline does.
    EXPECT_EQ(w.close(), 1u);
    EXPECT_TRUE(late.timed_out);
    EXPECT_EQ(late.calls, 1);
    outcome after;
    EXPECT_EQ(w.add(100, record(&after)), "") << "closed: no new waiter";
    EXPECT_EQ(after.calls, 0);
}

TEST(PortalWebWaiters, ConcurrentAnswersAndExpiryCallEachOnce)
{
    std::atomic<int64_t> now{0};
    waiters w([&] { return now.load(); });
    constexpr int N = 2000;
    std::vector<std::atomic<int>> calls(N);
    std::vector<std::string> tokens;
    // Odd requests are due at 50 and even ones far later, so once the clock jumps to 100 only the
    // odd ones can expire.
    for (int i = 0; i < N; i++)
        tokens.push_back(w.add(i % 2 ? 50 : 100000, [&calls, i](const notice_t *) { calls[i]++; }));
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), (size_t)N) << "tokens are unique";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // Threads 0 and 2 share the even tokens and 1 and 3 the odd ones, so nearly every
            // token is answered twice, and the odd ones compete with expiry too.
            for (int i = t; i < N; i += 2)
                w.answer(tokens[i], notice("0"));
        });
    threads.emplace_back([&] {
        now = 100;
        for (int k = 0; k < 50; k++)
            w.expire();
    });
    for (auto &th : threads)
        th.join();
    w.close();
    for (int i = 0; i < N; i++)
        EXPECT_EQ(calls[i].load(), 1) << i;
}

TEST(PortalWebWaiters, ARequestIsAskedAgainOnceWhileItWaits)
{
    int64_t now = 0;
    waiters w([&] { return now; });
    outcome o;
    int asked = 0;
    std::string token = w.add(1000, record(&o));
    EXPECT_TRUE(w.again_after(token, 500, [&] { asked++; }));
    EXPECT_FALSE(w.again_after("nobody", 500, [&] { asked++; }));
    now = 499;
    w.expire();
    EXPECT_EQ(asked, 0);
    now = 500;
    w.expire();
    // A second pass after the time of 500 shows that the question is not repeated.
    now = 900;
    w.expire();
    EXPECT_EQ(asked, 1) << "once, at its time";
    EXPECT_EQ(o.calls, 0);
    EXPECT_TRUE(w.answer(token, notice("0")));
    EXPECT_EQ(o.calls, 1);
    // One answered before its time is not asked again; nor is one past its deadline.
    std::string answered = w.add(1000, record(&o));
    w.again_after(answered, 100, [&] { asked++; });
    w.answer(answered, notice("0"));
    // Added at 900, it is due at 1000 but would be asked again at 1100. When the clock reaches
    // 5900 both have passed, and the deadline wins.
    std::string late = w.add(100, record(&o));
    w.again_after(late, 200, [&] { asked++; });
    now += 5000;
    w.expire();
    EXPECT_EQ(asked, 1);
    // Two answers and one timeout.
    EXPECT_EQ(o.calls, 3);
}

} // namespace
