// The log-on and log-off reports of "auth.user.online" and "auth.user.offline".
#include <string.h>

#include "sentrad/online.h"
#include "tests/fuzz/fuzz_support.h"

// Reads one text as both reports and aborts if an accepted one holds a comma in its address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string report = fuzz::text(data, size);
    online_report_t on, off;
    read_online_report(report.c_str(), &on);
    // 17 characters are six two-digit bytes and five separators.
    if (on.usable && (strchr(on.ip, ',') || strlen(on.mac) != 17))
        abort();
    if (read_offline_report(report.c_str(), &off) && strchr(off.ip, ','))
        abort();
    return 0;
}
