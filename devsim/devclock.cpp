// devclock: shifts the clocks of a simulated device (the one whose folder DEVICE_ROOT
// names); every process of the device sees the shift at its next clock reading.
//
//   devclock uptime +3600    uptime one hour later (the uptime only moves forward)
//   devclock wall +86400     wall clock one day later (or earlier with a '-')
//   devclock show            the offsets and the device's clocks now
//   devclock reset           both offsets back to 0
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/sim_clock.h"
#include "platform/util.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: devclock uptime +SECONDS | wall [+|-]SECONDS | show | reset\n"
                    "  (the device is the folder named by DEVICE_ROOT)\n");
    return 2;
}

bool parse_seconds(const char *text, long long &seconds)
{
    char *end = nullptr;
    errno = 0;
    seconds = strtoll(text, &end, 10);
    // A century either way is more than any test needs.
    return end != text && *end == '\0' && errno == 0 && seconds <= 3155760000LL && seconds >= -3155760000LL;
}

int show()
{
    int64_t uptime = 0, wall = 0;
    if (sim_clock_file_read(&uptime, &wall) != 0) {
        fprintf(stderr, "devclock: cannot read the clock file\n");
        return 1;
    }
    printf("uptime offset %lld\nwall offset %lld\nuptime %lld\ndatetime %s\n", (long long)uptime, (long long)wall,
           (long long)get_sys_uptime(), get_datetime_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "show") == 0)
        return show();
    if (argc == 2 && strcmp(argv[1], "reset") == 0) {
        int64_t uptime = 0, wall = 0;
        if (sim_clock_file_read(&uptime, &wall) != 0 || sim_clock_file_shift(-uptime, -wall) != 0) {
            fprintf(stderr, "devclock: cannot write the clock file\n");
            return 1;
        }
        return show();
    }
    if (argc != 3)
        return usage();
    long long seconds = 0;
    if (!parse_seconds(argv[2], seconds))
        return usage();
    int rc;
    if (strcmp(argv[1], "uptime") == 0) {
        if (seconds < 0) {
            fprintf(stderr, "devclock: the uptime only moves forward\n");
            return 2;
        }
        rc = sim_clock_file_shift(seconds, 0);
    } else if (strcmp(argv[1], "wall") == 0) {
        rc = sim_clock_file_shift(0, seconds);
    } else {
        return usage();
    }
    if (rc != 0) {
        fprintf(stderr, "devclock: cannot write the clock file\n");
        return 1;
    }
    return show();
}
