// Gateway URLs and the judgement of gateway answers, per provider, on the configuration
// store of a temporary device root.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "platform/cfg.h"
#include "sentrad/sms_gateway.h"
#include "tests/support/temp_device_root.h"

namespace {

struct free_deleter {
    void operator()(char *p) const { free(p); }
};

// Takes ownership of the text and frees it with free(), so a call can be compared in one
// expression without a leak. Null becomes "(null)", which keeps "no URL" apart from an empty one.
std::string text_of(char *owned)
{
    std::unique_ptr<char, free_deleter> text(owned);
    return text ? std::string(text.get()) : std::string("(null)");
}

// A failed ASSERT leaves only this helper, not the test that called it, so the test would go on
// with the old setting.
void set(const char *key, const char *value) { ASSERT_EQ(prod_cfm_set_val(key, value), 0) << key; }

void use_provider(int provider) { ASSERT_EQ(prod_cfm_set_int_val("portal.sms.provider", provider), 0); }

// Clears the text settings before each test, so credentials or hosts from one test do not count in
// the next. The provider number is not reset, so a test has to call use_provider() before it asks
// for a URL or a judgement.
class SmsGateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *key : {"portal.sms.jxt_host", "portal.sms.nexmo_host", "portal.sms.username",
                                "portal.sms.password", "portal.sms.api_key", "portal.sms.api_secret",
                                "portal.sms.api_url", "portal.sms.fail_feature"})
            set(key, "");
    }
};

// The status line is judged first, and anything but a 200 there is SMS_TIMEOUT. Then a missing or
// empty body is SMS_FAILED. Only after that is the body searched for the provider's failure
// marker, so the "-" in provider 2's message id does no harm, while "-01" fails for provider 1.
TEST_F(SmsGateway, AnswersAreJudgedByStatusLineBodyAndTheProvidersMarker)
{
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    const struct {
        int provider;
        const char *fail_feature; // custom provider only
        std::string answer;
        int expected;
    } cases[] = {
        {1, "", ok + "1708201615", SMS_SUCCESS},
        {1, "", ok + "-01", SMS_FAILED},
        {1, "", "HTTP/1.1 200 OK\r\nX-Id: a-b\r\n\r\n15", SMS_SUCCESS}, // a "-" in a header is no failure
        {1, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", SMS_FAILED},
        {1, "", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", SMS_FAILED},
        {1, "", "HTTP/1.1 500 Internal Server Error\r\n\r\n15", SMS_TIMEOUT},
        {1, "", "HTTP/1.1 500 Oops\r\nX-Was: 200 OK\r\n\r\n15", SMS_TIMEOUT}, // only the status line counts
        {1, "", "HTTP/1.1 200 OK", SMS_TIMEOUT},
        {1, "", "200 OK\r\n\r\n15", SMS_TIMEOUT},
        {1, "", "", SMS_TIMEOUT},
        {2, "", ok + "{\"messages\":[{\"status\":\"0\",\"message-id\":\"0A00-1\"}]}", SMS_SUCCESS},
        {2, "", ok + "{\"messages\":[{\"status\":\"4\",\"error-text\":\"Bad Credentials\"}]}", SMS_FAILED},
        {3, "ERR", ok + "sent 1", SMS_SUCCESS},
        {3, "ERR", ok + "ERR 17", SMS_FAILED},
        {3, "", ok + "sent 1", SMS_FAILED}, // without a marker nothing can succeed
        {4, "ERR", ok + "ERR 17", SMS_FAILED}, // any other provider is the custom one
        {4, "ERR", ok + "-1", SMS_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("provider " + std::to_string(c.provider) + ": " + c.answer);
        use_provider(c.provider);
        set("portal.sms.fail_feature", c.fail_feature);
        EXPECT_EQ(check_sms_rsp(c.answer.c_str()), c.expected);
    }
}

// The 32-byte buffer holds 31 characters and the terminator, so a setting of 40 is cut to fit.
// Provider 2 does not read the setting: its marker is the JSON key with quotes and colon.
TEST_F(SmsGateway, FailFeatureIsThe31CharactersOfTheSetting)
{
    use_provider(3);
    set("portal.sms.fail_feature", std::string(40, 'f').c_str());
    char buf[32];
    ASSERT_NE(get_fail_feature(buf, sizeof(buf)), nullptr);
    EXPECT_EQ(std::string(buf), std::string(31, 'f'));
    use_provider(2);
    EXPECT_STREQ(get_fail_feature(buf, sizeof(buf)), "\"error-text\":");
}

// Credentials are encoded while the template is built, so "id 7&x" becomes "id%207%26x" and its
// "&" cannot start a new parameter. The $$PHONENUM$$ and $$MSG$$ marks stay in place for
// gen_sms_url() to fill.
TEST_F(SmsGateway, FixedGatewayTemplatesCarryTheEncodedCredentials)
{
    use_provider(1);
    set("portal.sms.username", "id 7&x");
    EXPECT_EQ(text_of(get_api_url()), "(null)") << "no password";
    set("portal.sms.password", "p@ss=1");
    EXPECT_EQ(text_of(get_api_url()), "http://jxt-gateway.invalid:8009/sys_port/gateway/index.asp"
                                      "?id=id%207%26x&pwd=p%40ss%3D1&to=$$PHONENUM$$&content=$$MSG$$");
    set("portal.sms.jxt_host", "127.0.0.1");
    // The setting replaces the host alone. Port 8009, the path and the query stay as they were.
    EXPECT_EQ(text_of(get_api_url()), "http://127.0.0.1:8009/sys_port/gateway/index.asp"
                                      "?id=id%207%26x&pwd=p%40ss%3D1&to=$$PHONENUM$$&content=$$MSG$$");

    use_provider(2);
    set("portal.sms.api_key", "k1");
    EXPECT_EQ(text_of(get_api_url()), "(null)") << "no secret";
    set("portal.sms.api_secret", "s/2");
    EXPECT_EQ(text_of(get_api_url()),
              "https://rest.nexmo.com/sms/json?type=unicode&api_key=k1&api_secret=s%2F2&to=$$PHONENUM$$&from=X"
              "&text=$$MSG$$");
}

TEST_F(SmsGateway, HostThatIsMoreThanAHostAndTemplateThatDoesNotFitGiveNone)
{
    use_provider(2);
    set("portal.sms.api_key", "k1");
    set("portal.sms.api_secret", "s2");
    // Each text would change more than the host if pasted into the template: the path, the user
    // part, the port or the fragment. Even a plain port is refused.
    for (const char *host : {"evil.example/x?", "user@evil.example", "evil.example:444", "a b", "h#"}) {
        SCOPED_TRACE(host);
        set("portal.sms.nexmo_host", host);
        EXPECT_EQ(text_of(get_api_url()), "(null)");
    }
    set("portal.sms.nexmo_host", "sms.example");
    // Shows that the credentials and a plain host do give a URL, so the nulls above came from the
    // host and the one below comes from the length of the secret.
    ASSERT_NE(text_of(get_api_url()), "(null)");
    // 63 characters that each take three when encoded: the template would be cut.
    set("portal.sms.api_secret", std::string(63, '&').c_str());
    // The secret alone takes 63 * 3 = 189 characters once encoded. The caller gets null, not a
    // shortened URL.
    EXPECT_EQ(text_of(get_api_url()), "(null)");
}

TEST_F(SmsGateway, CustomUrlIsTakenAsConfigured)
{
    use_provider(3);
    EXPECT_EQ(text_of(get_api_url()), "(null)");
    // Without a template there is nothing to fill, so this gives null as well. With one, both
    // places of $$PHONENUM$$ are filled, not just the first.
    EXPECT_EQ(text_of(gen_sms_url("1", "x")), "(null)");
    set("portal.sms.api_url", "https://sms.example/send?n=$$PHONENUM$$&m=$$MSG$$&n2=$$PHONENUM$$");
    EXPECT_EQ(text_of(get_api_url()), "https://sms.example/send?n=$$PHONENUM$$&m=$$MSG$$&n2=$$PHONENUM$$");
    // The number is percent-encoded, the text (encoded already) goes in as it is.
    EXPECT_EQ(text_of(gen_sms_url("+86 138&to=1", "Code%201234")),
              "https://sms.example/send?n=%2B86%20138%26to%3D1&m=Code%201234&n2=%2B86%20138%26to%3D1");

    // 255 characters are taken whole; a longer URL is refused, never used cut (the cut
    // could drop the text or the number).
    const std::string head = "https://sms.example/send?m=$$MSG$$&pad=";
    // The head has 39 characters, so 216 are added to reach exactly 255.
    const std::string url255 = head + std::string(255 - head.size(), 'p');
    set("portal.sms.api_url", url255.c_str());
    EXPECT_EQ(text_of(get_api_url()), url255);
    set("portal.sms.api_url", (url255 + "&n=$$PHONENUM$$").c_str());
    // The number's mark takes the URL to 270 characters. A cut at 255 would drop just that part
    // and leave a URL that still looks complete.
    EXPECT_EQ(text_of(get_api_url()), "(null)");
}

} // namespace
