// The redirect entry text "<port>;<interface>;<url>" and what it fills.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "sentrad/portal.h"

namespace {

TEST(RedirectEntryText, WholeEntriesParseAndEverythingElseIsRefused)
{
    // These are the longest texts that fit with a terminator in the 30-byte interface and 64-byte
    // URL fields. One more character refuses the entry instead of cutting it.
    const std::string if29(29, 'i'), url63(63, 'u');
    const struct {
        std::string text;
        bool ok;
        int port;
        std::string ifname, url;
    } cases[] = {
        {"8080;br0;portal.html", true, 8080, "br0", "portal.html"},
        {"0;wlan0.1;a", true, 0, "wlan0.1", "a"},
        {"65535;br0;a", true, 65535, "br0", "a"},
        {"80;br0;a.html;rest", true, 80, "br0", "a.html"},
        {"80;" + if29 + ";" + url63, true, 80, if29, url63},
        {"80;" + if29 + "i;a", false, 0, "", ""},
        {"80;br0;" + url63 + "u", false, 0, "", ""},
        {"65536;br0;a", false, 0, "", ""},
        {"99999999999999999999;br0;a", false, 0, "", ""},
        {"-1;br0;a", false, 0, "", ""},
        {" 80;br0;a", false, 0, "", ""},
        {"80x;br0;a", false, 0, "", ""},
        {";br0;a", false, 0, "", ""},
        {"80;;a", false, 0, "", ""},
        {"80;br0;", false, 0, "", ""},
        {"80;br0", false, 0, "", ""},
        {"80", false, 0, "", ""},
        {"", false, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        portal_rd_info_t entry;
        // Fills the entry with non-zero bytes, so a field that the parser leaves unwritten shows
        // up in the checks below, for refused texts as well.
        memset(&entry, 0x5a, sizeof entry);
        // The port must be plain digits up to 65535, with no sign or leading space. Text after a
        // third semicolon is ignored, as in "80;br0;a.html;rest".
        EXPECT_EQ(parse_rd_entry(c.text.c_str(), &entry), c.ok ? 1 : 0);
        // A refused text leaves nothing undefined behind.
        EXPECT_EQ(entry.redirectPort, c.port);
        EXPECT_EQ(entry.ifname, c.ifname);
        EXPECT_EQ(entry.url, c.url);
        // The entry text carries no address, so the pointer is null after success and refusal
        // alike.
        EXPECT_EQ(entry.ip, nullptr);
    }
}

} // namespace
