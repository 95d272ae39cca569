// The channel key setting: which key files are taken, followed or refused, and why.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/devroot.h"
#include "tests/support/temp_device_root.h"
#include "vek/channel_key.h"

namespace {

const char k_key[] = "0123456789ABCDEF";

std::string key_in_use() { return std::string((const char *)vek_channel_key(), VEK_KEY_SIZE); }

std::string real(const std::string &device_path) { return dev_path(device_path.c_str()); }

void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

struct load_result {
    int rc;
    std::string why;
};

load_result load(const std::string &path)
{
    vek_channel_key_reset();
    char why[160] = "unset";
    int rc = vek_channel_key_load(path.c_str(), why, sizeof(why));
    return {rc, why};
}

TEST(VekChannelKey, ContentOfTheKeyFile)
{
    const struct {
        std::string content;
        int rc;
        const char *why; // part of the reason of a refusal
    } cases[] = {
        {k_key, 1, ""},
        {std::string(k_key) + "\n", 1, ""},
        {std::string(k_key) + "\r\n", 1, ""},
        // 15 or 14 characters and a line end: a key one character short, not one that
        // ends in a line feed.
        {"0123456789ABCDE\n", -1, "the key ends in a line end"},
        {"0123456789ABCDE\r", -1, "the key ends in a line end"},
        {"0123456789ABCD\r\n", -1, "the key ends in a line end"},
        {"0123456789ABCDE", -1, "exactly 16 bytes"},
        {std::string(k_key) + "\n\n", -1, "exactly 16 bytes"},
        {std::string(k_key) + "G", -1, "exactly 16 bytes"},
        {"", -1, "exactly 16 bytes"},
    };
    std::string path = real("/etc/content.key");
    mkdir(real("/etc").c_str(), 0755);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        write_file(path, c.content, 0600);
        load_result r = load(path);
        EXPECT_EQ(c.rc, r.rc) << r.why;
        EXPECT_NE(std::string::npos, r.why.find(c.why)) << r.why;
        EXPECT_EQ(c.rc == 1 ? std::string(k_key) : "Qm7rWx2Lp9Kz4Nc8", key_in_use()) << "a refused file changes nothing";
    }
}

// A link is followed; what it leads to passes the same checks as a file.
TEST(VekChannelKey, LinksAreFollowedToAFileThatPassesTheChecks)
{
    mkdir(real("/etc").c_str(), 0755);
    mkdir(real("/data").c_str(), 0755);
    write_file(real("/data/good.key"), k_key, 0600);
    write_file(real("/data/open.key"), k_key, 0644);
    const struct {
        const char *target; // of the link "/etc/link.key"
        int rc;
        const char *why;
    } cases[] = {
        {"/data/good.key", 1, ""},
        {"../data/good.key", 1, ""},
        {"/etc/chain.key", 1, ""}, // a link to a link to the key
        {"/data/open.key", -1, "open to group or others (mode 644"},
        {"/data", -1, "not a regular file"},
        {"/data/none.key", -1, "a link to nothing"},
    };
    unlink(real("/etc/chain.key").c_str());
    ASSERT_EQ(0, symlink(real("/data/good.key").c_str(), real("/etc/chain.key").c_str()));
    std::string link = real("/etc/link.key");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        unlink(link.c_str());
        std::string target = c.target[0] == '/' ? real(c.target) : c.target;
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        load_result r = load(link);
        EXPECT_EQ(c.rc, r.rc) << r.why;
        EXPECT_NE(std::string::npos, r.why.find(c.why)) << r.why;
        EXPECT_EQ(c.rc == 1 ? std::string(k_key) : "Qm7rWx2Lp9Kz4Nc8", key_in_use());
    }
    EXPECT_EQ(0, load(real("/etc/no-such.key")).rc) << "no file: the default stays";
}

// A firmware image's files may carry its builder's user id: the key file is taken
// whatever its owner, as long as nobody else may read or change it.
TEST(VekChannelKey, AFileOfAnotherOwnerIsTakenWhenOnlyItsOwnerMayUseIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    mkdir(real("/etc").c_str(), 0755);
    std::string path = real("/etc/other.key");
    std::string link = real("/etc/other-link.key");
    const struct {
        mode_t mode;
        int rc;
    } cases[] = {{0600, 1}, {0400, 1}, {0640, -1}, {0620, -1}, {0604, -1}, {0602, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode);
        write_file(path, k_key, c.mode);
        ASSERT_EQ(0, chown(path.c_str(), 4321, 4321));
        load_result r = load(path);
        EXPECT_EQ(c.rc, r.rc) << r.why;
        EXPECT_EQ(c.rc == 1 ? std::string(k_key) : "Qm7rWx2Lp9Kz4Nc8", key_in_use());
        EXPECT_EQ(c.rc != 1, r.why.find("open to group or others") != std::string::npos) << r.why;
        unlink(link.c_str());
        ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
        EXPECT_EQ(c.rc, load(link).rc) << "the same through a link";
    }
    vek_channel_key_reset();
}

} // namespace
