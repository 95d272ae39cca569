// Sixty guests of a device that the runner made submit the portal's login form at once
// (tools/burst), and in each round one process is stopped in the middle: sentrad killed,
// the broker stopped cleanly and killed, portal_web killed.  What every guest was told
// must match the on-line table and the portal module at the end: nothing lost, doubled or
// wrong.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/device.h"
#include "tests/support/runner_device.h"

namespace {

using testsupport::run_in_checkout;

using json_ptr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

int number(const cJSON *round, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(round, key);
    return cJSON_IsNumber(item) ? item->valueint : -1;
}

class BurstTest : public testsupport::RunnerDeviceTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the burst's guests are joined to the device by veth pairs, which needs root";
        RunnerDeviceTest::SetUp();
    }
};

TEST_F(BurstTest, EveryGuestIsToldWhatTheTableAndTheModuleHoldThroughEachKindOfStop)
{
    const std::string report = root_ + "/burst.json";
    std::string out;
    int status = run_in_checkout("tools/burst --guests 60 --folder " + root_ + "/device --json " + report, &out);
    EXPECT_EQ(status, 0) << out;
    std::cout << out;

    json_ptr rounds(cJSON_Parse(test_device::read_text(report).c_str()), cJSON_Delete);
    ASSERT_TRUE(cJSON_IsArray(rounds.get())) << out;
    std::set<std::string> kinds;
    const cJSON *round;
    cJSON_ArrayForEach(round, rounds.get())
    {
        const cJSON *kind = cJSON_GetObjectItemCaseSensitive(round, "fault");
        ASSERT_TRUE(cJSON_IsString(kind));
        SCOPED_TRACE(kind->valuestring);
        kinds.insert(kind->valuestring);
        EXPECT_EQ(number(round, "guests"), 60);
        EXPECT_EQ(number(round, "lost"), 0);
        EXPECT_EQ(number(round, "doubled"), 0);
        EXPECT_EQ(number(round, "wrong"), 0);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(round, "table == module")));
        // The fault came and went, and the guests after it are on line.
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(round, "fault s")));
        EXPECT_GT(number(round, "on line"), 20);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(round, "daemons down")), 0);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(round, "sanitizer")), 0);
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"sentrad-kill", "broker-stop", "broker-kill", "portal-web-kill"}));
}

} // namespace
