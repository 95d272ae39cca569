// A redirect entry for the kernel adapter's tests.
#pragma once

#include <stdio.h>

#include "sentrad/adapter.h"

inline portal_rd_info_t rd_info(int port, const char *ifname, const char *ip, const char *url)
{
    portal_rd_info_t info = {};
    info.redirectPort = port;
    snprintf(info.ifname, sizeof info.ifname, "%s", ifname);
    info.ip = ip;
    snprintf(info.url, sizeof info.url, "%s", url);
    return info;
}
