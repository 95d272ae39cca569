// Replies on the wire, checked against OpenSSL, and the handling of one received
// datagram: length limits, answers and the suppression of repeated log lines.
#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/cfg.h"
#include "platform/host/sim_clock.h"
#include "tests/support/temp_device_root.h"
#include "tests/support/vek_agent.h"
#include "vek/vek.h"

namespace {

using vek_test::bytes;

// Two UDP sockets on the loopback: the agent's end and the station's.
class VekReply : public testing::Test {
protected:
    void SetUp() override
    {
        agent_ = open_bound(&agent_addr_);
        station_ = open_bound(&station_addr_);
        // An assertion that fails here makes GoogleTest skip the test body but still run TearDown;
        // open_bound hands back -1 on failure, and closing -1 just returns an error.
        ASSERT_GE(agent_, 0);
        ASSERT_GE(station_, 0);
    }
    void TearDown() override
    {
        close(agent_);
        close(station_);
    }

    // Opens a UDP socket on a loopback port the kernel picks and returns its descriptor, or -1. On
    // success `*addr` holds the real port, which makes `station_addr_` usable as the peer address
    // of a reply.
    static int open_bound(sockaddr_in *addr)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves sin_port at 0, which asks bind for a free port, so test runs in parallel
        // do not collide. getsockname below then writes the chosen port over the 0.
        memset(addr, 0, sizeof(*addr));
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(*addr);
        if (fd < 0 || bind(fd, (sockaddr *)addr, sizeof(*addr)) != 0 || getsockname(fd, (sockaddr *)addr, &len) != 0)
            return -1;
        return fd;
    }

    // The next datagram the station receives, nullopt when none comes within `ms`.
    std::optional<bytes> received(int ms = 1000)
    {
        // The socket is blocking, so recv alone would hang the test when no answer comes; poll
        // limits the wait to `ms`.
        pollfd p = {station_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return std::nullopt;
        bytes buf(4096);
        ssize_t n = recv(station_, buf.data(), buf.size(), 0);
        // A datagram of length 0 is not an error: it comes back as an empty vector, which callers
        // can tell from nullopt.
        if (n < 0)
            return std::nullopt;
        buf.resize((size_t)n);
        return buf;
    }

    std::string answer_text()
    {
        std::optional<bytes> d = received();
        if (!d)
            return "<none>";
        bytes plain = vek_test::openssl_channel(false, vek_test::default_key(), *d);
        return std::string(plain.begin(), std::find(plain.begin(), plain.end(), 0));
    }

    // Hands the bytes straight to the handler, as if they had just been read from the socket, so
    // no request crosses the network. The answer does: it leaves through `agent_` for
    // `station_addr_`, and a test has to fetch it with received() or answer_text() before it looks
    // at the next one.
    void serve(const bytes &datagram)
    {
        vek_serve_datagram("main", agent_, datagram.data(), (ssize_t)datagram.size(), &station_addr_);
    }

    int agent_ = -1, station_ = -1;
    sockaddr_in agent_addr_, station_addr_;
};

TEST_F(VekReply, FramesRepliesAsOpenSslDoes)
{
    // Sizes round up to blocks of 16: 7 characters give 16 bytes, 16 still give 16, 17 give 32,
    // and 2095 give 2096, which is 131 blocks.
    const struct {
        std::string text;
        size_t datagram;
    } cases[] = {
        {"success", 16},
        {"0123456789abcdef", 16}, // no terminating zero on the wire
        {"0123456789abcdefg", 32},
        {std::string(VEK_TEXT_SIZE - 1, 'x'), VEK_TEXT_SIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        // The text goes in as an argument of "%s", because the parameter before it is a printf
        // format.
        vek_encrypt_and_send(agent_, &station_addr_, "%s", c.text.c_str());
        std::optional<bytes> d = received();
        ASSERT_TRUE(d);
        EXPECT_EQ(c.datagram, d->size());
        EXPECT_EQ(vek_test::seal(c.text), *d);
    }
    // A longer text is cut to the 2095 characters the buffer holds.
    vek_encrypt_and_send(agent_, &station_addr_, "%s", std::string(3000, 'y').c_str());
    std::optional<bytes> d = received();
    ASSERT_TRUE(d);
    EXPECT_EQ(vek_test::seal(std::string(VEK_TEXT_SIZE - 1, 'y')), *d);
}

TEST_F(VekReply, EveryDatagramGetsOneAnswer)
{
    // Lengths on both sides of the limit: 0 and 5 bytes cannot hold a whole block and get the bare
    // "error:", VEK_TEXT_SIZE + 1 and 5000 bytes are refused for their length. The last row has a
    // permitted length and is refused for what it decrypts to.
    const struct {
        bytes datagram;
        std::string answer;
    } cases[] = {
        {vek_test::seal("Vorla_mfg nosuch"), "error:"},
        {vek_test::seal("test"), "error:"},
        {bytes(), "error:"},
        {bytes(5, 0x11), "error:"},
        {bytes(VEK_TEXT_SIZE + 1, 0x22), "error:Exceeded the maximum data length"},
        {bytes(5000, 0x33), "error:Exceeded the maximum data length"},
        // A full datagram whose text has no zero byte is over-long as well.
        {vek_test::seal(std::string(VEK_TEXT_SIZE, 'z')), "error:Exceeded the maximum data length"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.datagram.size());
        testing::internal::CaptureStdout();
        serve(c.datagram);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.answer, answer_text());
        // The handler has returned by now, so a second answer would arrive over the loopback well
        // within 20 ms; the default wait of a second would be spent in full on each row.
        EXPECT_FALSE(received(20)) << "exactly one answer";
        if (c.answer != "error:") {
            EXPECT_NE(std::string::npos, log.find("\033[1;40;31m[VEK] ")) << log;
            EXPECT_NE(std::string::npos, log.find(": Exceeded the maximum data length\n")) << log;
        }
    }
}

TEST_F(VekReply, RepeatedTextIsLoggedOncePerSecondButAlwaysAnswered)
{
    bytes request = vek_test::seal("Vorla_mfg repeated-once");
    // Counts the places where `what` starts; the search resumes one character after each hit.
    auto count = [](const std::string &log, const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    testing::internal::CaptureStdout();
    // Both calls share one capture, so the counts below cover the pair: two answers on the wire
    // against one "recv <<" line. The "send >>" line has an upper bound only.
    serve(request);
    serve(request);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ("error:", answer_text());
    EXPECT_EQ("error:", answer_text());
    EXPECT_EQ(1u, count(log, "recv << [Vorla_mfg repeated-once]")) << log;
    EXPECT_LE(count(log, "send >> [error:]"), 1u) << log;

    // Two seconds later the same text is logged again.
    sim_clock_shift_uptime(2);
    testing::internal::CaptureStdout();
    serve(request);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ("error:", answer_text());
    EXPECT_EQ(1u, count(log, "recv << [Vorla_mfg repeated-once]")) << log;
    EXPECT_EQ(1u, count(log, "send >> [error:]")) << log;

    // Another text is logged at once.
    testing::internal::CaptureStdout();
    // No clock shift comes before this request, so its line shows that the suppression compares
    // texts and does not simply limit lines per second.
    serve(vek_test::seal("Vorla_mfg repeated-twice"));
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ("error:", answer_text());
    EXPECT_EQ(1u, count(log, "recv << [Vorla_mfg repeated-twice]")) << log;
}

TEST_F(VekReply, SecretsAreMaskedInTheLogButNotOnTheWire)
{
    testing::internal::CaptureStdout();
    // One secret arrives in a command and three leave in a reply, which covers both log
    // directions. The command is answered first, so "success" is the first datagram read below.
    serve(vek_test::seal("nvram set WPA_PW my-secret-1"));
    vek_encrypt_and_send(agent_, &station_addr_, "success:PIN=%s;WPA_PW=%s;MeshPW=%s;", "11112222", "my-secret-2",
                         "my-secret-3");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ("success", answer_text());
    EXPECT_EQ("success:PIN=11112222;WPA_PW=my-secret-2;MeshPW=my-secret-3;", answer_text());
    EXPECT_NE(std::string::npos, log.find("recv << [nvram set WPA_PW ******]")) << log;
    EXPECT_NE(std::string::npos, log.find("send >> [success:PIN=******;WPA_PW=******;MeshPW=******;]")) << log;
    // Searching the whole captured log also catches a secret printed by a line other than the two
    // checked above; "my-secret" is the common start of three of the values.
    for (const char *secret : {"my-secret", "11112222"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << log;
}

// The report's secrets are masked whole in its "send >>" line, also when they hold ";"
// (each tail here looks like a field of its own); the station gets them unchanged.
TEST_F(VekReply, ReportSecretsHoldingSemicolonsAreMaskedWhole)
{
    ASSERT_EQ(0, __wrap_SetValue("wlan0.0_bss_wpapsk_key", "pass;tail-1=x"));
    ASSERT_EQ(0, __wrap_SetValue("wlan0_wps_pin", "1234;tail-2"));
    // The two stores report success in opposite ways: __wrap_SetValue returns 0, ApmibSetValue a
    // value other than 0.
    ASSERT_NE(0, ApmibSetValue("VQ_MESH_KEY", "mesh;tail-3;"));
    testing::internal::CaptureStdout();
    serve(vek_test::seal("Vorla_mfg htmlVersionInfo"));
    std::string log = testing::internal::GetCapturedStdout();
    std::string answer = answer_text();
    EXPECT_NE(std::string::npos, answer.find(";PIN=1234;tail-2;WPA_PW=pass;tail-1=x;DATA=")) << answer;
    // The first ";" after "tail-3" belongs to the stored key and the second one ends the field.
    EXPECT_NE(std::string::npos, answer.find(";MeshPW=mesh;tail-3;;")) << answer;
    EXPECT_NE(std::string::npos, log.find(";PIN=******;WPA_PW=******;DATA=")) << log;
    EXPECT_NE(std::string::npos, log.find(";MeshPW=******;]")) << log;
    for (const char *secret : {"pass", "tail", "1234", "mesh;"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret << " in " << log;
}

// A received command cannot forge a log line: its line ends and terminal escapes show
// escaped on the one "recv <<" line.
TEST_F(VekReply, ReceivedTextCannotForgeALogLine)
{
    testing::internal::CaptureStdout();
    serve(vek_test::seal("test\n\033[1;40;36m[VEK] 0001 main                : VEK start loop.\r"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ("error:", answer_text());
    EXPECT_NE(std::string::npos, log.find("recv << [test\\n\\x1B[1;40;36m[VEK] 0001 main                : "
                                          "VEK start loop.\\r]\n"))
        << log;
    // The forged prefix must not appear with a real escape byte. The check above matches the
    // escaped spelling, this one rules out that the raw text was printed as well.
    EXPECT_EQ(std::string::npos, log.find("\033[1;40;36m[VEK] 0001")) << log;
}

} // namespace
