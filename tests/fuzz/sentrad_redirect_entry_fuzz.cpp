// A redirect entry of the configuration, "port;interface;URL".
#include <string.h>

#include "sentrad/portal.h"
#include "tests/fuzz/fuzz_support.h"

// Aborts if an accepted entry has a port outside 0 to 65535, or an empty or unterminated text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text = fuzz::text(data, size);
    portal_rd_info_t entry;
    if (parse_rd_entry(text.c_str(), &entry)) {
        // memchr stops at the array's end, so a missing NUL is found without reading past it.
        if (entry.redirectPort < 0 || entry.redirectPort > 65535 || !entry.ifname[0] || !entry.url[0] ||
            memchr(entry.ifname, 0, sizeof entry.ifname) == nullptr || memchr(entry.url, 0, sizeof entry.url) == nullptr)
            abort();
    }
    return 0;
}
