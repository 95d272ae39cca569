// Host-name reports ("auth.update.hostname") as made-up MAC addresses pile up: the time
// of one report after 1,000 and after 20,000 different addresses were reported, beside
// the time of one after 100 (the ratios stay near 1: the host records are bounded, so a
// report's cost is flat), each the median of five rounds of 200 reports.  The kernel portal is not loaded,
// so the figures are the table work and the white lists' rebuild.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sentrad/accounts.h"
#include "sentrad/sentrad.h"
#include "tables/host_mac.h"
#include "tables/white.h"
#include "tests/support/temp_device_root.h"

namespace {

int reported = 0; // distinct addresses reported so far

void report_new_macs(int count)
{
    for (int i = 0; i < count; i++, reported++) {
        char text[64];
        snprintf(text, sizeof text, "02:00:%02X:%02X:%02X:%02X~host%d", reported >> 24 & 0xFF, reported >> 16 & 0xFF,
                 reported >> 8 & 0xFF, reported & 0xFF, reported);
        upd_hostname(nullptr, text, 0);
    }
}

// Microseconds a report takes once `total` addresses were reported: median of 5 rounds.
double report_us_at(int total)
{
    report_new_macs(total - reported);
    std::vector<double> rounds;
    for (int round = 0; round < 5; round++) {
        auto start = std::chrono::steady_clock::now();
        report_new_macs(200);
        rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                         200);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[2];
}

} // namespace

int main()
{
    g_hostmac_tb = get_host_mac_table();
    g_white_tb = get_auth_white_table();
    if (!g_hostmac_tb || !g_white_tb) {
        fprintf(stderr, "cannot open the tables\n");
        return 1;
    }
    report_new_macs(50); // the store's statements and indexes are made by the first ones
    double few = report_us_at(100);
    double full = report_us_at(1000);
    double many = report_us_at(20000);
    printf("host-name report: %.1f us after 100 addresses, %.1f us after 1,000 (ratio %.2f), %.1f us after 20,000 "
           "(ratio %.2f); %d records kept\n",
           few, full, full / few, many, many / few, g_hostmac_tb->count(g_hostmac_tb));
    return 0;
}
