// The venue run in short (tools/venue): 30 guests on a mesh of two nodes, each taking a
// DHCP lease, asking DNS, being held and sent to the portal, logging in through the
// login page's form (one key on one node, a password on the other, a few wrong passwords
// first), then roaming, leaving or being kicked, through one fault of each kind: sentrad
// killed on the satellite while guests log in there, the router's broker killed, the
// satellite's module reloaded, delay on the backhaul, the satellite cut off it and the
// satellite stopped and brought back.  The run checks itself (nothing lost, doubled,
// wrong or early; tables equal everywhere and each module equal to its table; no daemon
// down); this test holds it to its summary.
#include <cjson/cJSON.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/device.h"
#include "tests/support/mesh.h"

namespace {

using json_ptr = std::unique_ptr<cJSON, void (*)(cJSON *)>;
using test_mesh::MeshTest;

double number(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

TEST_F(MeshTest, ThirtyGuestsLogInRoamAndLeaveThroughOneFaultOfEachKind)
{
    char folder[] = "/tmp/venue-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string out = std::string(folder) + "/out";
    testsupport::command_result r = net.run("tools/venue --nodes 2 --guests 30 --arrive 8 --cut 5 --delay-for 3 "
                                            "--stop-for 3 --folder " + std::string(folder) + "/mesh --out " + out);
    std::cout << r.out;
    EXPECT_EQ(r.status, 0) << r.out;

    json_ptr summary(cJSON_Parse(test_device::read_text(out + "/venue.json").c_str()), cJSON_Delete);
    ASSERT_NE(summary.get(), nullptr) << r.out;
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(summary.get(), "passed")));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(summary.get(), "failed")), 0);
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(summary.get(), "measures");
    EXPECT_EQ(number(m, "on line"), 30);
    EXPECT_GT(number(m, "roamed"), 0);
    EXPECT_GT(number(m, "kicked or left"), 0);
    EXPECT_GT(number(m, "wrong passwords first"), 0);
    const cJSON *pages = cJSON_GetObjectItemCaseSensitive(m, "logins by page");
    EXPECT_GT(number(pages, "password"), 0);
    EXPECT_GT(number(pages, "onekey"), 0);
    std::set<std::string> kinds;
    const cJSON *fault;
    cJSON_ArrayForEach(fault, cJSON_GetObjectItemCaseSensitive(m, "faults"))
    {
        const cJSON *kind = cJSON_GetObjectItemCaseSensitive(fault, "kind");
        ASSERT_TRUE(cJSON_IsString(kind));
        kinds.insert(kind->valuestring);
        EXPECT_GE(number(fault, "converged s"), 0) << kind->valuestring;
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"sentrad-kill", "broker-kill", "module-reload", "delay", "cut",
                                            "satellite-stop"}));
    EXPECT_TRUE(std::filesystem::file_size(out + "/venue.png") > 1000) << "the picture";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

} // namespace
