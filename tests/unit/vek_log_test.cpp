// The agent's console log: line forms, and secrets masked in every line.
#include <algorithm>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/util.h"
#include "vek/log.h"

namespace {

std::string masked(const char *text, size_t size = 512)
{
    char out[512];
    vek_mask_secrets(text, out, size);
    return out;
}

TEST(VekLogMask, SecretValuesAreMaskedInEveryForm)
{
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"recv << [nvram set WPA_PW s3cret]", "recv << [nvram set WPA_PW ******]"},
        {"recv << [nvram set wpa_pw s3cret]", "recv << [nvram set wpa_pw ******]"},
        {"recv << [nvram set MeshPW \"two words\"]", "recv << [nvram set MeshPW ******]"},
        {"recv << [nvram set SSID=a;WPA_PW=s3cret;meshpw=k3y;PIN=1234;SN=9]",
         "recv << [nvram set SSID=a;WPA_PW=******;meshpw=******;PIN=******;SN=9]"},
        {"recv << [nvram set MeshPW=k3y]", "recv << [nvram set MeshPW=******]"},
        // The next word is masked whole, as the word splitter makes it: ";", "]" and
        // quoted blanks are part of it.
        {"recv << [nvram set WPA_PW ab;cd]", "recv << [nvram set WPA_PW ******]"},
        {"recv << [nvram set MeshPW ab]cd]", "recv << [nvram set MeshPW ******]"},
        {"recv << [nvram set PIN ab]]", "recv << [nvram set PIN ******]"},
        {"recv << [nvram set WPA_PW a\"b c\";d e]", "recv << [nvram set WPA_PW ****** e]"},
        {"recv << [nvram set WPA_PW \"x y\"z;w SSID]", "recv << [nvram set WPA_PW ****** SSID]"},
        {"recv << [nvram set MeshPW \"unmatched quote; ] more]", "recv << [nvram set MeshPW ******]"},
        // After "=" a value runs to ";" ("]" and quoted ";" are part of it).
        {"recv << [nvram set WPA_PW=ab]cd;SSID=x]", "recv << [nvram set WPA_PW=******;SSID=x]"},
        {"recv << [nvram set WPA_PW=\"a;b\";SSID=x]", "recv << [nvram set WPA_PW=******;SSID=x]"},
        {"send >> [success:HV=V1.0;SSID=x;PIN=12345670;WPA_PW=pass with blanks;DATA=1,2;MeshID=m;MeshPW=k;]",
         "send >> [success:HV=V1.0;SSID=x;PIN=******;WPA_PW=******;DATA=1,2;MeshID=m;MeshPW=******;]"},
        {"setting default mib: wlan0.0_bss_wpapsk_key = s3cret", "setting default mib: wlan0.0_bss_wpapsk_key = ******"},
        {"setting default mib: WLAN0.0_BSS_WPAPSK_KEY = s3cret", "setting default mib: WLAN0.0_BSS_WPAPSK_KEY = ******"},
        {"Build-in command set [MeshPW]=[k3y]", "Build-in command set [MeshPW]=[******]"},
        {"failed to set MeshPW : k3y.", "failed to set MeshPW : ******"},
        // Not secrets: other names that contain a key, and keys without a value.
        {"wlan0_wps_pin=1 SPIN=2 PINCODE=3 MeshPWX=4 my.PIN=5", "wlan0_wps_pin=1 SPIN=2 PINCODE=3 MeshPWX=4 my.PIN=5"},
        {"send >> [success:PIN=;WPA_PW=;MeshPW=;]", "send >> [success:PIN=;WPA_PW=;MeshPW=;]"},
        {"nvram set PIN", "nvram set PIN"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, masked(c.text)) << c.text;
}

// The report's own values are masked whole, also when they hold ";" (here each value
// also looks like a next field); other keys and other values keep the usual rule.
TEST(VekLogMask, HiddenValuesAreMaskedWhole)
{
    const char *report = "send >> [success:HV=V1.0;SSID=ab;cd;PIN=1;2;WPA_PW=ab;cd;DATA=1,2;MeshID=m;MeshPW=k;e]y;]";
    vek_log_hide_value("WPA_PW", "ab;cd");
    vek_log_hide_value("meshpw", "k;e]y");
    vek_log_hide_value("PIN", "1;2");
    vek_log_hide_value("SSID", "ab;cd");  // not a secret key: ignored
    vek_log_hide_value("WPA_PW", "");     // empty: ignored
    EXPECT_EQ("send >> [success:HV=V1.0;SSID=ab;cd;PIN=******;WPA_PW=******;DATA=1,2;MeshID=m;MeshPW=******;]",
              masked(report));
    EXPECT_EQ("WPA_PW=******;x=1", masked("WPA_PW=other;x=1")) << "another value: masked to the next \";\"";
    EXPECT_EQ("WPA_PW=******;cdx;", masked("WPA_PW=ab;cdx;")) << "the whole value only";
    vek_log_forget_values();
    EXPECT_EQ("send >> [success:HV=V1.0;SSID=ab;cd;PIN=******;2;WPA_PW=******;cd;DATA=1,2;MeshID=m;MeshPW=******;e]y;]",
              masked(report))
        << "forgotten";
}

// Text from outside cannot start a line of its own: the log line of a received command
// with line ends and terminal escapes is one line; a message's own closing line feed stays.
TEST(VekLog, OutsideTextStaysOnItsLine)
{
    testing::internal::CaptureStdout();
    VEK_LOG("recv << [%s]", "test\r\n\033[1;40;31m[VEK] 0001 main                : forged\xff");
    VEK_ERR("recvfrom error : %s.\n", "Interrupted");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              out.find("recv << [test\\r\\n\\x1B[1;40;31m[VEK] 0001 main                : forged\\xFF]\n\033[0m"))
        << out;
    EXPECT_NE(std::string::npos, out.find(": recvfrom error : Interrupted.\n\n\033[0m")) << out;
    EXPECT_EQ(3, std::count(out.begin(), out.end(), '\n')) << out;
    EXPECT_EQ(std::string::npos, out.find("\033[1;40;31m[VEK] 0001")) << out;
}

TEST(VekLogMask, OutputStaysInsideItsBuffer)
{
    char out[12];
    memset(out, 'Z', sizeof(out));
    vek_mask_secrets("WPA_PW=abcdefghijkl;tail", out, 10);
    EXPECT_STREQ("WPA_PW=**", out);
    EXPECT_EQ('Z', out[10]);
    vek_mask_secrets(nullptr, out, sizeof(out));
    EXPECT_STREQ("", out);
}

// A logging function whose name is longer than the 20 characters a line shows.
int a_logging_function_with_a_long_name()
{
    VEK_ERR("failed %d", 7);
    return __LINE__ - 1;
}

TEST(VekLog, OrdinaryLineForm)
{
    testing::internal::CaptureStdout();
    VEK_LOG("recv << [%s]", "nvram set WPA_PW s3cret");
    int line = __LINE__ - 1;
    int err_line = a_logging_function_with_a_long_name();
    VEK_LOG_COLOR(VEK_COLOR_WHITE, "white");
    int white_line = __LINE__ - 1;
    std::string out = testing::internal::GetCapturedStdout();

    char expected[512];
    snprintf(expected, sizeof(expected),
             "\033[1;40;36m[VEK] %04d TestBody            : recv << [nvram set WPA_PW ******]\n\033[0m"
             "\033[1;40;31m[VEK] %04d a_logging_function_w: failed 7\n\033[0m"
             "\033[1;40;37m[VEK] %04d TestBody            : white\n\033[0m",
             line, err_line, white_line);
    EXPECT_EQ(expected, out);
}

TEST(VekLog, TimeStampedLineForm)
{
    std::string before = get_datetime_str();
    testing::internal::CaptureStdout();
    VEK_LOG_TIME(VEK_COLOR_YELLOW, "rebooting ... reason: %s", "vek");
    int line = __LINE__ - 1;
    std::string out = testing::internal::GetCapturedStdout();
    std::string after = get_datetime_str();

    auto stamp = [](const std::string &dt) { // "YYYY-MM-DD hh:mm:ss" -> "MM-DD hh:mm:ss"
        return dt.substr(5, 5) + " " + dt.substr(11, 8);
    };
    char tail[128];
    snprintf(tail, sizeof(tail), "] \033[0m\033[1;40;33m%04d TestBody            : rebooting ... reason: vek\n\033[0m",
             line);
    EXPECT_TRUE(out == "\033[0m[" + stamp(before) + tail || out == "\033[0m[" + stamp(after) + tail) << out;
}

// The signal handler's forms: the same prefix, the message as it is, no masking.
TEST(VekLog, SignalSafeLineForms)
{
    testing::internal::CaptureStdout();
    vek_log_safe(VEK_COLOR_WHITE, 81, "reset_btn_handler", "RESET button is pressed!", nullptr);
    vek_print_safe(7, "a_logging_function_with_a_long_name", "ENTER >>> ", "reset_btn_handler");
    vek_print_safe(12345, nullptr, "100% %s", nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("\033[1;40;37m[VEK] 0081 reset_btn_handler   : RESET button is pressed!\n\033[0m"
              "[VEK] 0007 a_logging_function_w: ENTER >>> reset_btn_handler\n"
              "[VEK] 12345                     : 100% %s\n",
              out);
}

} // namespace
