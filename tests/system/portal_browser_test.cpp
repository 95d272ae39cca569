// A guest at the captive portal of a device that the runner (tools/device) made, with
// the runner's guest host and internet: its DHCP offer and DNS answers, the
// captive-portal API before and after its login, and its logins in a real browser (Debian's Chromium through chromium-driver and Selenium,
// tests/system/portal_browser.py) with a password, with one key and with an SMS code.
// The screenshots of every page are kept in the build tree (portal_browser/<test>/).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/runner_device.h"

namespace {

using testsupport::replace_all;
using testsupport::run_in_checkout;
using testsupport::shell_quoted;

constexpr const char *GUEST_IP = "192.168.0.17";
constexpr const char *GUEST_MAC = "02:6e:00:00:00:11"; // the runner's MAC of that address
constexpr const char *PORTAL_IP = "192.168.0.254";
constexpr const char *START_URL = "http://internet.test/";
constexpr const char *INTERNET_PAGE = "the internet"; // what the internet host's page says
constexpr int SKIP_STATUS = 77;

class PortalBrowserTest : public testsupport::RunnerDeviceTest {
protected:
    void SetUp() override
    {
        RunnerDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string out;
        ASSERT_EQ(run_in_checkout("tools/device up -d " + root_, &out), 0) << out;
        ASSERT_EQ(run_in_checkout("tools/device guest add " + root_ + " g1 " + GUEST_IP, &out), 0) << out;
        shots_ = std::string(BUILD_DIR "/portal_browser/") +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(shots_);
        std::filesystem::create_directories(shots_);
    }

    void cfg(const std::string &key, const std::string &value)
    {
        std::string out;
        ASSERT_EQ(run_in_checkout(BUILD_DIR "/tools/cfgtool --root " + root_ + " set " + key + " " + shell_quoted(value),
                                  &out),
                  0)
            << out;
    }

    // Runs a shell command on the guest, from the top of the checkout.
    int on_guest(const std::string &command, std::string *output)
    {
        return run_in_checkout("tools/device guest exec " + root_ + " g1 sh -c " + shell_quoted(command), output);
    }

    // The browser on the guest: skips the test, with the reason, only where Chromium
    // cannot start.
    void browse(const std::string &flow, const std::string &extra = "", const std::string &start = START_URL)
    {
        const std::string script = "/usr/bin/python3 tests/system/portal_browser.py ";
        std::string out;
        int status = on_guest(script + "check --out " + shots_, &out);
        if (status == SKIP_STATUS)
            GTEST_SKIP() << out;
        ASSERT_EQ(status, 0) << out;
        status = on_guest(script + flow + " --out " + shots_ + " --start " + start + " " + extra, &out);
        EXPECT_EQ(status, 0) << out;
        std::cout << out;
    }

    std::string online_users()
    {
        std::string out;
        run_in_checkout("tools/device exec " + root_ + " portalctl users", &out);
        return out;
    }

    std::string shots_;
};

TEST_F(PortalBrowserTest, GuestLearnsApiAndNamesFromTheDeviceAndTheApiFollowsItsLogin)
{
    std::string out;
    ASSERT_EQ(on_guest("/usr/bin/python3 tests/system/portal_net_probe.py dhcp eth0", &out), 0) << out;
    EXPECT_NE(out.find(" router 192.168.0.1 dns 192.168.0.1 captive https://portal.login:8443/captive-portal/api"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.rfind("address 192.168.0.2", 0), 0u) << "an address of the DHCP range: " << out;
    for (const char *name : {"portal.login", "wifi.login"}) {
        ASSERT_EQ(on_guest(std::string("/usr/bin/python3 tests/system/portal_net_probe.py dns 192.168.0.1 ") + name,
                             &out),
                  0)
            << out;
        EXPECT_EQ(out, std::string(PORTAL_IP) + "\n") << name;
    }
    ASSERT_EQ(on_guest("/usr/bin/python3 tests/system/portal_net_probe.py dns 192.168.0.1 example.com", &out), 0);
    EXPECT_EQ(out, "none\n") << "the device's DNS answers its own names only";

    // An account of two hours of on-line time (the change starts its charge anew).
    ASSERT_EQ(run_in_checkout("tools/device exec " + root_ + " sh -c " +
                                  shell_quoted("sqlite3 \"$DEVICE_ROOT/etc/db/auth.db\" \"UPDATE \\\"auth-account\\\" SET "
                                         "\\\"period type\\\" = 2, \\\"period\\\" = '2' "
                                         "WHERE \\\"name\\\" = 'demo'\" && printf '\\001\\000\\000\\000' | "
                                         "mosquitto_pub --unix \"$BUS_SOCKET\" -q 1 -t auth.update.account -s"),
                              &out),
              0)
        << out;
    // The API over HTTPS, as option 114 names it, for a client that trusts the device's
    // certificate authority; a client without it refuses the certificate.
    const std::string ca = root_ + "/etc/ssl/ca.crt";
    const std::string api = "curl -s -D - --cacert " + ca + " https://portal.login:8443/captive-portal/api";
    ASSERT_EQ(on_guest(api, &out), 0) << out;
    EXPECT_NE(out.find("Content-Type: application/captive+json"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"captive":true,"user-portal-url":"https://portal.login:8443/portal"})"), std::string::npos)
        << out;
    EXPECT_EQ(on_guest("curl -s -o /dev/null https://portal.login:8443/captive-portal/api", &out), 60)
        << "no certificate problem without the device's CA: " << out;
    ASSERT_EQ(on_guest("curl -s --cacert " + ca + " https://portal.login:8443/portal", &out), 0) << out;
    EXPECT_NE(out.find("name=\"password\""), std::string::npos) << "the login page over HTTPS: " << out;
    ASSERT_EQ(run_in_checkout("tools/device exec " + root_ + " portalctl login " + GUEST_MAC + " " + GUEST_IP +
                                  " demo demo1234",
                              &out),
              0)
        << out;
    ASSERT_EQ(on_guest(api, &out), 0) << out;
    EXPECT_NE(out.find(R"({"captive":false,"user-portal-url":"https://portal.login:8443/portal","seconds-remaining":)"),
              std::string::npos)
        << out;
    long left = atol(out.substr(out.find("\"seconds-remaining\":") + 20).c_str());
    EXPECT_GT(left, 7200 - 60) << out;
    EXPECT_LE(left, 7200) << out;
}

TEST_F(PortalBrowserTest, PasswordLoginAfterAWrongPassword)
{
    browse("password", std::string("--internet '") + INTERNET_PAGE + "'");
    EXPECT_NE(online_users().find(GUEST_IP), std::string::npos);
}

TEST_F(PortalBrowserTest, OneKeyLogin)
{
    cfg("portal.webauth.type", "2");
    browse("onekey", std::string("--internet '") + INTERNET_PAGE + "'");
    EXPECT_NE(online_users().find(GUEST_IP), std::string::npos);
}

TEST_F(PortalBrowserTest, SmsLoginWithTheCodeTheGatewayGot)
{
    cfg("portal.webauth.type", "3");
    cfg("portal.sms.provider", "3");
    cfg("portal.sms.api_url", std::string("http://") + GUEST_IP + ":8009/send?to=$$PHONENUM$$&text=$$MSG$$");
    cfg("portal.sms.fail_feature", "error");
    cfg("portal.sms.content", "Your Wi-Fi code is $$CODE$$");
    browse("sms", std::string("--internet '") + INTERNET_PAGE + "' --phone 13800000000 --gateway-port 8009");
    EXPECT_NE(online_users().find("13800000000"), std::string::npos);
}

// A guest whose first request is HTTPS: sentrad's redirect server sends it to the login
// page of the push type ("ad.type" 1), which keeps the address it asked for.
TEST_F(PortalBrowserTest, HttpsStartEndsOnTheLoginPageAndContinuesWhereItWasGoing)
{
    std::string out;
    ASSERT_EQ(on_guest("curl -sk -m 5 -L -o /dev/null -w '%{http_code} %{url_effective}' https://internet.test/", &out),
              0)
        << out;
    EXPECT_EQ(out.rfind(std::string("200 http://") + PORTAL_IP +
                            "/authManage/web_show.html?data=https%3A%2F%2Finternet.test%3A443%2F&rd=",
                        0),
              0u)
        << out;
    // (The browser shows the link without the scheme's own port.)
    browse("password", "--link https://internet.test/", "https://internet.test/");
    EXPECT_NE(online_users().find(GUEST_IP), std::string::npos);
}

// The probes of phones and laptops: intercepted before the login, so the login sheet
// opens; after it each gets what the real probe host answers, so the sheet closes.
TEST_F(PortalBrowserTest, OperatingSystemProbesOpenTheLoginSheetUntilTheGuestIsOnline)
{
    const struct {
        const char *os, *url;
        int status;
        const char *body;
    } probes[] = {
        {"Android", "http://connectivitycheck.gstatic.com/generate_204", 204, ""},
        {"Apple", "http://captive.apple.com/hotspot-detect.html", 200,
         "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
        {"Windows", "http://www.msftconnecttest.com/connecttest.txt", 200, "Microsoft Connect Test"},
        {"Windows (older)", "http://www.msftncsi.com/ncsi.txt", 200, "Microsoft NCSI"},
        {"Firefox", "http://detectportal.firefox.com/canonical.html", 200,
         "<meta http-equiv=\"refresh\" content=\"0;url=https://support.mozilla.org/kb/captive-portal\"/>"},
        {"Firefox", "http://detectportal.firefox.com/success.txt", 200, "success\n"},
    };
    std::string out;
    for (const auto &p : probes) {
        ASSERT_EQ(on_guest(std::string("curl -s -m 3 -o /dev/null -w '%{http_code} %{redirect_url}' ") + p.url, &out),
                  0)
            << p.os;
        EXPECT_EQ(out, std::string("302 http://") + PORTAL_IP + "/portal?url=" +
                           replace_all(replace_all(p.url, ":", "%3A"), "/", "%2F"))
            << p.os << " " << p.url;
    }
    ASSERT_EQ(run_in_checkout("tools/device exec " + root_ + " portalctl login " + GUEST_MAC + " " + GUEST_IP +
                                  " demo demo1234",
                              &out),
              0)
        << out;
    for (const auto &p : probes) {
        ASSERT_EQ(on_guest(std::string("curl -s -m 3 -w '\n%{http_code}' ") + p.url, &out), 0) << p.os;
        EXPECT_EQ(out, p.body + std::string("\n") + std::to_string(p.status)) << p.os << " " << p.url;
    }
}

// Methods the portal does not serve are refused as HTTP says, also for an intercepted host.
TEST_F(PortalBrowserTest, UnknownMethodsAreNotServed)
{
    const struct {
        const char *method, *url, *status;
    } cases[] = {
        {"FOO", "http://192.168.0.254/portal", "501"},
        {"FOO", "http://internet.test/", "501"},
        {"PUT", "http://192.168.0.254/portal", "405"},
        {"DELETE", "http://internet.test/x", "405"},
    };
    for (const auto &c : cases) {
        std::string out;
        ASSERT_EQ(on_guest(std::string("curl -s -m 3 -o /dev/null -w '%{http_code}' -X ") + c.method + " " + c.url, &out),
                  0);
        EXPECT_EQ(out, c.status) << c.method << " " << c.url;
    }
}

} // namespace
