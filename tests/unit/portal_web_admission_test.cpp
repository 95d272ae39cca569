// The admission of guests' connections: the bound per client address and in all, and
// which connection makes room (the slowest: least recent progress, a waiting login last).
#include <gtest/gtest.h>

#include <vector>

#include "portal_web/admission.h"

namespace {

using portal_web::admission;

class Admission : public ::testing::Test {
protected:
    admission make(size_t per_address, size_t total)
    {
        return admission({per_address, total}, [this] { return now_; });
    }
    int64_t now_ = 1000;
};

TEST_F(Admission, AnAddressPastItsBoundLosesItsOldestConnectionOthersKeepTheirs)
{
    admission a = make(3, 100);
    std::vector<int> drop;
    std::vector<admission::slot *> mine, theirs;
    for (int fd = 10; fd < 13; fd++, now_++)
        mine.push_back(a.open("10.0.0.9", fd, &drop));
    theirs.push_back(a.open("10.0.0.7", 50, &drop));
    EXPECT_TRUE(drop.empty());
    // A fourth from the same address: its oldest (fd 10) goes, the other guest is untouched.
    now_++;
    mine.push_back(a.open("10.0.0.9", 13, &drop));
    EXPECT_EQ(drop, std::vector<int>{10});
    EXPECT_EQ(a.live("10.0.0.9"), 3u);
    EXPECT_EQ(a.live("10.0.0.7"), 1u);
    // A flood from that address keeps taking its own connections only, oldest first.
    drop.clear();
    for (int fd = 14; fd < 20; fd++, now_++)
        mine.push_back(a.open("10.0.0.9", fd, &drop));
    EXPECT_EQ(drop, (std::vector<int>{11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(a.live("10.0.0.9"), 3u);
    EXPECT_EQ(a.live("10.0.0.7"), 1u);
    // Closing (dropped or not) gives the places back.
    for (admission::slot *s : mine)
        a.close(s);
    EXPECT_EQ(a.live("10.0.0.9"), 0u);
    for (admission::slot *s : theirs)
        a.close(s);
}

TEST_F(Admission, ProgressAndWaitingDecideWhichGoesFirst)
{
    admission a = make(3, 100);
    std::vector<int> drop;
    admission::slot *waiting = a.open("10.0.0.9", 1, &drop); // oldest, but waits for its login
    now_++;
    admission::slot *busy = a.open("10.0.0.9", 2, &drop);
    now_++;
    admission::slot *slow = a.open("10.0.0.9", 3, &drop);
    a.waiting(waiting, true);
    now_ += 10;
    a.progress(busy); // answered a request just now
    now_++;
    admission::slot *fresh = a.open("10.0.0.9", 4, &drop);
    EXPECT_EQ(drop, std::vector<int>{3}) << "the one that has done nothing since it opened";
    drop.clear();
    now_++;
    admission::slot *next = a.open("10.0.0.9", 5, &drop);
    EXPECT_EQ(drop, std::vector<int>{2}) << "then the least recent progress, the waiting login last";
    for (admission::slot *s : {waiting, busy, slow, fresh, next})
        a.close(s);
}

TEST_F(Admission, PastTheTotalTheSlowestOfAllMakesRoom)
{
    admission a = make(10, 4);
    std::vector<int> drop;
    std::vector<admission::slot *> open;
    const char *addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    for (int i = 0; i < 4; i++, now_++)
        open.push_back(a.open(addresses[i], i + 1, &drop));
    a.progress(open[0]);
    open.push_back(a.open("10.0.0.5", 5, &drop));
    EXPECT_EQ(drop, std::vector<int>{2}) << "10.0.0.1 made progress, so 10.0.0.2 is the slowest";
    EXPECT_EQ(a.live("10.0.0.5"), 1u);
    for (admission::slot *s : open)
        a.close(s);
}

} // namespace
