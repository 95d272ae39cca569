// The documents of the kernel portal adapter, the cJSON helpers and the JSON trace.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "sentrad/adapter_docs.h"
#include "sentrad/json.h"
#include "tests/support/portal_rd.h"
#include "platform/host/sim_clock.h"
#include "platform/log.h"
#include "platform/util.h"

namespace {

// The trace is on in this process ("json" above level 2); levels are read on first use.
const bool trace_on = setenv("DEBUG_LEVELS", "json=3", 1) == 0;

std::string compact(const cJSON *item)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(item), cJSON_free);
    return text ? text.get() : "(null)";
}

// cJSON allocations fail from the `allowed`-th on while one is alive.
class failing_allocations {
public:
    explicit failing_allocations(int allowed)
    {
        left_ = allowed;
        cJSON_Hooks hooks = {&counted_malloc, &free};
        cJSON_InitHooks(&hooks);
    }
    ~failing_allocations() { cJSON_InitHooks(nullptr); }

private:
    static void *counted_malloc(size_t size) { return left_-- > 0 ? malloc(size) : nullptr; }
    static int left_;
};
int failing_allocations::left_ = 0;

TEST(AdapterDocs, MembersInTheModulesOrder)
{
    cJSON *entries = nullptr;
    json_ptr white = new_white_doc("Mac", &entries);
    ASSERT_TRUE(white);
    EXPECT_EQ(compact(white.get()), R"({"Type":["Mac"],"Mac":[]})");
    ASSERT_TRUE(cJSON_AddStringToArray(entries, "AA:BB:CC:DD:EE:FF"));
    EXPECT_EQ(compact(white.get()), R"({"Type":["Mac"],"Mac":["AA:BB:CC:DD:EE:FF"]})");

    EXPECT_EQ(compact(new_user_doc("192.168.0.20", false).get()), R"({"Ip":"192.168.0.20","Temp":false})");
    EXPECT_EQ(compact(new_user_doc("192.168.0.20", true).get()), R"({"Ip":"192.168.0.20","Temp":true})");
    EXPECT_FALSE(new_user_doc(nullptr, false));
    EXPECT_EQ(compact(new_timers_doc(86400, -1).get()), R"({"ExpireTime":86400,"AgingTime":-1})");

    json_ptr rd = new_rd_doc(&entries);
    ASSERT_TRUE(rd);
    EXPECT_EQ(compact(rd.get()), R"({"InterfaceAuthInfo":[]})");
    ASSERT_TRUE(add_rd_entry(entries, rd_info(8080, "br0", "192.168.0.1", "portal.local")));
    EXPECT_EQ(compact(rd.get()),
              R"({"InterfaceAuthInfo":[{"RedirectPort":8080,"Interface":"br0","Ip":"192.168.0.1","Url":"portal.local"}]})");
}

TEST(AdapterDocs, FixedFieldsAreReadNoFurtherThanTheirSize)
{
    portal_rd_info_t info = rd_info(80, "", nullptr, "");
    memset(info.ifname, 'i', sizeof info.ifname); // no terminator
    memset(info.url, 'u', sizeof info.url);
    cJSON *entries = nullptr;
    json_ptr rd = new_rd_doc(&entries);
    ASSERT_TRUE(add_rd_entry(entries, info));
    const cJSON *entry = cJSON_GetArrayItem(entries, 0);
    EXPECT_EQ(std::string(cJSON_GetString(entry, "Interface")), std::string(30, 'i'));
    EXPECT_EQ(std::string(cJSON_GetString(entry, "Url")), std::string(64, 'u'));
    EXPECT_STREQ(cJSON_GetString(entry, "Ip"), "");
}

// Out of memory at every step of every builder: nothing is returned, nothing is kept
// (the sanitizer build checks the leaks), and with enough memory the document is whole.
TEST(AdapterDocs, EveryBuilderFailsCleanlyAtEachAllocation)
{
    struct builder {
        const char *name;
        bool (*build)();
    };
    const builder builders[] = {
        {"white", [] {
             cJSON *entries = nullptr;
             return bool(new_white_doc("Ip", &entries));
         }},
        {"user", [] { return bool(new_user_doc("10.0.0.1", true)); }},
        {"timers", [] { return bool(new_timers_doc(1, 2)); }},
        {"rd", [] {
             cJSON *entries = nullptr;
             json_ptr doc = new_rd_doc(&entries);
             return doc && add_rd_entry(entries, rd_info(80, "br0", "10.0.0.1", "a.b"));
         }},
    };
    for (const builder &b : builders) {
        int allowed = 0;
        for (; allowed < 64; allowed++) {
            failing_allocations limit(allowed);
            if (b.build())
                break;
        }
        EXPECT_GT(allowed, 0) << b.name;
        EXPECT_LT(allowed, 64) << b.name << " never succeeded";
    }
}

TEST(AdapterJson, HelpersTakeOnlyWhatFits)
{
    json_ptr doc(cJSON_Parse(R"({"Ip":"10.0.0.9","Port":80,"List":[]})"));
    ASSERT_TRUE(doc);
    EXPECT_STREQ(cJSON_GetString(doc.get(), "Ip"), "10.0.0.9");
    EXPECT_EQ(cJSON_GetString(doc.get(), "Port"), nullptr);
    EXPECT_EQ(cJSON_GetString(doc.get(), "Mac"), nullptr);
    EXPECT_EQ(cJSON_GetString(nullptr, "Ip"), nullptr);
    EXPECT_EQ(cJSON_AddStringToArray(doc.get(), "x"), nullptr); // not an array
    cJSON *list = cJSON_GetObjectItem(doc.get(), "List");
    EXPECT_EQ(cJSON_AddStringToArray(list, nullptr), nullptr);
    ASSERT_NE(cJSON_AddStringToArray(list, "a"), nullptr);
    ASSERT_NE(cJSON_AddStringToArray(list, "b"), nullptr);
    EXPECT_EQ(compact(list), R"(["a","b"])");
}

TEST(AdapterJson, TraceLineFormat)
{
    ASSERT_TRUE(trace_on);
    json_ptr doc = new_user_doc("10.0.0.7", false);
    // The device's local time, also past 2038 (where a 32-bit time_t ends): "MM-DD hh:mm:ss"
    // of its date text.
    sim_clock_reset();
    sim_clock_shift_wall(20LL * 366 * 86400 + 5 * 3600 + 13 * 60);
    auto device_stamp = [] { return std::string(get_datetime_str()).substr(5); };
    std::string before = device_stamp();
    testing::internal::CaptureStdout();
    ptrace_json(42, "short_fn", doc.get());
    std::string out = testing::internal::GetCapturedStdout();
    std::string after = device_stamp();
    sim_clock_reset();
    // "\e[0m[MM-DD hh:mm:ss] \e[0m", then the line itself.
    ASSERT_GT(out.size(), 25u) << out;
    const std::string stamp = out.substr(5, 14);
    EXPECT_TRUE(stamp == before || stamp == after) << out << " at " << before;
    EXPECT_EQ(out.substr(0, 5) + out.substr(19, 6), "\x1b[0m[] \x1b[0m") << out;
    EXPECT_EQ(out.substr(25), std::string("\x1b[1;40;35m0042 short_fn            : [") + get_self_pname() +
                                  "] >>>> [json] {\n\t\"Ip\":\t\"10.0.0.7\",\n\t\"Temp\":\tfalse\n} <<<<\n\x1b[0m");

    // Function names are padded or cut to 20 characters; a document that cannot be printed
    // is replaced by a marker.
    testing::internal::CaptureStdout();
    {
        failing_allocations none(0);
        ptrace_json(7, "kernel_set_portal_global_cfg", doc.get());
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("0007 kernel_set_portal_gl: "), std::string::npos) << out;
    EXPECT_NE(out.find(" >>>> [json] [PTRACE_JSON: out of memory] <<<<\n"), std::string::npos) << out;
}

} // namespace
