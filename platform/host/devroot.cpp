/*
 * Prefixes absolute device paths with the directory in DEVICE_ROOT, read once on first use; when
 * it is unset or empty, paths stay unchanged.
 */
#include "platform/devroot.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char *root_once()
{
    static const char *const root = [] {
        const char *r = getenv("DEVICE_ROOT");
        return (r && r[0]) ? r : "";
    }();
    return root;
}

} // namespace

extern "C" const char *dev_root(void) { return root_once(); }

extern "C" int dev_path_into(const char *device_path, char *out, size_t size)
{
    if (!device_path || device_path[0] != '/' || !out || size == 0)
        return -1;
    const char *root = root_once();
    int n = snprintf(out, size, "%s%s", root, device_path);
    // snprintf returns the untruncated length: with an empty root and size 5, "/etc" fits, but
    // "/etc/" gives 5 and is refused.
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

std::string dev_path(const char *device_path)
{
    if (!device_path || device_path[0] != '/')
        return std::string();
    return std::string(root_once()) + device_path;
}
