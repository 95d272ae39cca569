// SMS verification codes: the digits drawn, the 30-second resend rule and the one-hour
// life of a code on a shifted uptime, the single use and exact comparison of a code, and
// the SMS text in the character set of each gateway.
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/host/sim_clock.h"
#include "platform/util.h"
#include "sentrad/sms_code.h"
#include "tables/readers.h"
#include "tests/support/sentrad_core.h"

namespace {

using sentrad_test::lines_t;
using sentrad_test::logged;

const char PHONE[] = "13800000001";

class SmsCodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(device_.ok()) << device_.error();
        g_smsuser_tb = get_smsuser_table();
        ASSERT_NE(g_smsuser_tb, nullptr);
        g_smsuser_tb->clear(g_smsuser_tb);
    }
    void TearDown() override { sim_clock_reset(); }

    // The stored code of a number, "" when it has none.
    static std::string stored_code(const char *phone)
    {
        row_ptr row(g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(phone)));
        return row ? row->values[SMSUSER_COL_CODE].s : "";
    }

    // Stores `code` for `phone`, moves the uptime on until the code is `age` seconds old
    // and gives what `check` answers then.  Done again when the clock's second turns over
    // in between, so that the age is exact.
    static int when_aged(const char *phone, const char *code, int64_t age, const std::function<int()> &check)
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            if (!save_code(phone, code)) {
                ADD_FAILURE() << "the code was not stored";
                return -1;
            }
            row_ptr row(g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(phone)));
            if (!row) {
                ADD_FAILURE() << "no row after save_code";
                return -1;
            }
            int64_t due = (int64_t)row->values[SMSUSER_COL_START_TIME].i + age;
            sim_clock_shift_uptime(due - get_sys_uptime());
            if (get_sys_uptime() != due)
                continue;
            int answer = check();
            if (get_sys_uptime() == due)
                return answer;
        }
        ADD_FAILURE() << "the clock did not hold still";
        return -1;
    }

    static auth_info_t sms_login(const char *phone, const char *code)
    {
        auth_info_t info = {};
        snprintf(info.username, sizeof info.username, "%s", phone);
        snprintf(info.password, sizeof info.password, "%s", code);
        return info;
    }

    testsupport::TestDevice device_; // the device root; no broker is needed
};

TEST_F(SmsCodeTest, StoredCodeCarriesTheUptimeAndOneRowPerNumber)
{
    int64_t before = get_sys_uptime();
    ASSERT_EQ(save_code(PHONE, "1111"), 1);
    ASSERT_EQ(save_code(PHONE, "2222"), 1);
    int64_t after = get_sys_uptime();
    EXPECT_EQ(g_smsuser_tb->count(g_smsuser_tb), 1);
    EXPECT_EQ(stored_code(PHONE), "2222");
    row_ptr row(g_smsuser_tb->find(g_smsuser_tb, SMSUSER_COL_PHONE, db_str(PHONE)));
    ASSERT_TRUE(row);
    EXPECT_GE(row->values[SMSUSER_COL_START_TIME].i, before);
    EXPECT_LE(row->values[SMSUSER_COL_START_TIME].i, after);

    // A number the table cannot hold is refused and logged.
    lines_t lines = logged([] { EXPECT_EQ(save_code("12345678901234567", "3333"), 0); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "sentrad save_code: Failed to save sms code for tel.12345678901234567");
}

TEST_F(SmsCodeTest, NewCodeOnlyThirtySecondsAfterTheLast)
{
    EXPECT_EQ(check_interval(PHONE), 1); // never sent
    const struct {
        int64_t age;
        int allowed;
    } cases[] = {{0, 0}, {29, 0}, {30, 1}, {3601, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(when_aged(PHONE, "1234", c.age, [] { return check_interval(PHONE); }), c.allowed) << c.age;
    EXPECT_EQ(check_interval("13800000002"), 1); // other numbers are not held back
}

TEST_F(SmsCodeTest, CodeIsAcceptedForAnHourAndUsedOnce)
{
    auth_info_t right = sms_login(PHONE, "1234");
    // An hour and a second: refused, and the row stays for a later try (or a new code).
    EXPECT_EQ(when_aged(PHONE, "1234", 3601, [&] { return check_phone_code(&right); }), 0);
    EXPECT_EQ(stored_code(PHONE), "1234");

    // Exactly an hour: accepted, and the row is gone, so the same code cannot log in twice.
    EXPECT_EQ(when_aged(PHONE, "1234", 3600, [&] { return check_phone_code(&right); }), 1);
    EXPECT_EQ(stored_code(PHONE), "");
    EXPECT_EQ(check_phone_code(&right), 0);
}

TEST_F(SmsCodeTest, CodeIsComparedExactlyAndAWrongOneLeavesTheRow)
{
    // Four wrong codes each time: one below the number that voids a code.
    for (const auto &wrongs : {std::vector<const char *>{"4321", "1234 ", " 1234", "123"},
                               std::vector<const char *>{"12345", "", "0000", "1234\n"}}) {
        ASSERT_EQ(save_code(PHONE, "1234"), 1);
        for (const char *wrong : wrongs) {
            auth_info_t info = sms_login(PHONE, wrong);
            EXPECT_EQ(check_phone_code(&info), 0) << "'" << wrong << "'";
        }
        auth_info_t other_number = sms_login("13800000002", "1234");
        EXPECT_EQ(check_phone_code(&other_number), 0);
        EXPECT_EQ(stored_code(PHONE), "1234");

        auth_info_t right = sms_login(PHONE, "1234");
        EXPECT_EQ(check_phone_code(&right), 1);
        EXPECT_EQ(check_phone_code(&right), 0);
    }
}

// The fifth wrong code for one pending code voids it: the right code is refused after
// that, until a new code is sent.  A new code starts a new count, and a number's wrong
// codes do not count against another number.
TEST_F(SmsCodeTest, FiveWrongCodesVoidTheCode)
{
    const char OTHER[] = "13800000002";
    ASSERT_EQ(save_code(OTHER, "5678"), 1);
    auth_info_t right = sms_login(PHONE, "1234");
    auth_info_t wrong = sms_login(PHONE, "9999");
    EXPECT_EQ(when_aged(PHONE, "1234", 0, [&] {
                  for (int i = 0; i < 4; i++)
                      check_phone_code(&wrong);
                  return check_phone_code(&wrong);
              }),
              0);
    EXPECT_EQ(stored_code(PHONE), "") << "the fifth wrong code removed the row";
    EXPECT_EQ(check_phone_code(&right), 0);
    lines_t lines = logged([&] {
        ASSERT_EQ(when_aged(PHONE, "1234", 0, [&] {
                      for (int i = 0; i < 5; i++)
                          check_phone_code(&wrong);
                      return 0;
                  }),
                  0);
    });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "sentrad count_wrong_code: 5 wrong sms codes for tel.13800000001, the code is void");

    // A new code, sent later (another start time), may again be mistyped four times.
    sim_clock_shift_uptime(60);
    EXPECT_EQ(when_aged(PHONE, "1234", 1, [&] {
                  for (int i = 0; i < 4; i++)
                      check_phone_code(&wrong);
                  return check_phone_code(&right);
              }),
              1);
    auth_info_t other = sms_login(OTHER, "5678");
    EXPECT_EQ(check_phone_code(&other), 1) << "the other number's code was never guessed at";
}

// A digit is the random value's remainder by 10 as an index into "1234567890".
TEST(SmsCodeDigits, RemainderIndexesTheAlphabet)
{
    ASSERT_STREQ(sample_set, "1234567890");
    const struct {
        unsigned int value;
        char digit;
    } cases[] = {{0, '1'}, {9, '0'}, {10, '1'}, {19, '0'}, {4, '5'}, {249, '0'}};
    for (const auto &c : cases)
        EXPECT_EQ(code_digit(c.value), c.digit) << "value " << c.value;
}

// Codes are four digits from the system's random source: not the clock-seeded sequence
// (srand(second + digits drawn before)) that anyone knowing the time could compute.
TEST_F(SmsCodeTest, CodesAreRandomDigitsNotTheClockSequence)
{
    int drawn = 0;
    int predicted = 0;
    std::set<std::string> codes;
    for (int call = 0; call < 200; call++) {
        char code[5] = {0};
        time_t now = time(nullptr);
        EXPECT_EQ(gen_rand_code(code), 1);
        ASSERT_EQ(strlen(code), 4u);
        EXPECT_EQ(strspn(code, "0123456789"), 4u) << code;
        std::string clock_code;
        for (int i = 0; i < 4; i++) {
            srand((unsigned int)(now + drawn + i));
            clock_code += code_digit((unsigned int)rand());
        }
        predicted += clock_code == code;
        codes.insert(code);
        drawn += 4;
    }
    EXPECT_LT(predicted, 3);       // by chance 0.02 of 200 codes would match
    EXPECT_GT(codes.size(), 180u); // 200 draws from 10,000 codes rarely repeat

    // The buffer's fifth byte is the caller's: never written.
    char code[6] = "xxxxx";
    gen_rand_code(code);
    EXPECT_EQ(code[4], 'x');
}

// The SMS text of each gateway: its bytes after percent-decoding.
class SmsContentTest : public SmsCodeTest {
protected:
    // The GB2312 bytes of UTF-8 texts, computed with an independent converter.
    static std::map<std::string, std::string> gb2312_vectors()
    {
        std::map<std::string, std::string> out;
        std::ifstream in(TEST_DATA_DIR "/gb2312.txt");
        for (std::string line; std::getline(in, line);) {
            size_t space = line.rfind(' ');
            if (line.empty() || line[0] == '#' || space == std::string::npos)
                continue;
            std::string bytes;
            for (size_t i = space + 1; i + 1 < line.size(); i += 2)
                bytes.push_back((char)strtol(line.substr(i, 2).c_str(), nullptr, 16));
            out[line.substr(0, space)] = bytes;
        }
        return out;
    }

    // `bytes` percent-encoded for a URL: letters, digits and "-._~" as they are.
    static std::string percent(const std::string &bytes)
    {
        std::string out;
        for (unsigned char c : bytes) {
            if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back((char)c);
            } else {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    }

    static std::string content(const char *code, const char *text)
    {
        std::unique_ptr<char, void (*)(void *)> result(gen_sms_content(code, text), free);
        return result ? result.get() : "(null)";
    }
};

TEST_F(SmsContentTest, EachGatewayGetsItsCharacterSet)
{
    auto gb2312 = gb2312_vectors();
    const std::string utf8 = "您的验证码是1234，请勿泄露";
    ASSERT_EQ(gb2312.count(utf8), 1u);
    const std::string template_text = "您的验证码是$$CODE$$，请勿泄露";
    prod_cfm_set_val("portal.sms.content", template_text.c_str());

    const struct {
        int provider;
        const char *encoding; // "portal.sms.encoding"
        const char *charset;  // what get_encoding answers
    } cases[] = {
        {SMS_PROVIDER_JXT, "utf8", "gb2312"},
        {SMS_PROVIDER_NEXMO, "gb2312", "utf8"},
        {SMS_PROVIDER_CUSTOM, "gb2312", "gb2312"},
        {SMS_PROVIDER_CUSTOM, "GB2312", "utf8"}, // the setting is compared exactly
        {SMS_PROVIDER_CUSTOM, "", "utf8"},
        {0, "utf8", "gb2312"}, // an unset provider is JXT
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.provider) + " '" + c.encoding + "'");
        prod_cfm_set_int_val("portal.sms.provider", c.provider);
        prod_cfm_set_val("portal.sms.encoding", c.encoding);
        EXPECT_STREQ(get_encoding(), c.charset);
        const std::string &bytes = std::string(c.charset) == "gb2312" ? gb2312[utf8] : utf8;
        EXPECT_EQ(content("1234", nullptr), percent(bytes));
    }
}

TEST_F(SmsContentTest, TemplateFromTheRequestOrTheSetting)
{
    prod_cfm_set_int_val("portal.sms.provider", SMS_PROVIDER_NEXMO);
    prod_cfm_set_val("portal.sms.content", "");
    lines_t lines = logged([] { EXPECT_EQ(content("1234", nullptr), "(null)"); });
    EXPECT_EQ(lines, lines_t{"sentrad gen_sms_content: no content is set"});

    // A request's own text is used even without a setting.
    EXPECT_EQ(content("5678", "Code $$CODE$$ & more"), "Code%205678%20%26%20more");
    prod_cfm_set_val("portal.sms.content", "Your code: $$CODE$$");
    EXPECT_EQ(content("0911", nullptr), "Your%20code%3A%200911");
    EXPECT_EQ(content("0911", "no placeholder"), "no%20placeholder");

    // A character GB2312 lacks cannot be sent through a GB2312 gateway.
    prod_cfm_set_int_val("portal.sms.provider", SMS_PROVIDER_JXT);
    lines = logged([] { EXPECT_EQ(content("1234", "\xF0\x9F\x98\x80 $$CODE$$"), "(null)"); });
    EXPECT_EQ(lines, lines_t{"sentrad gen_sms_content: Failed to encode chinese"});
}

} // namespace
