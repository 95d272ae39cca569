// Host system tools: the requests are recorded under the device root, never carried out.
#include "platform/systool.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "platform/devroot.h"
#include "platform/util.h"

namespace {

struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};
using file_owner = std::unique_ptr<FILE, file_close>;

int record(const char *operation)
{
    std::string path = dev_path("/var/systool.log");
    file_owner f(path.empty() ? nullptr : fopen(path.c_str(), "a"));
    if (!f)
        return -1;
    const char *now = get_datetime_str();
    fprintf(f.get(), "%s %s\n", now ? now : "", operation);
    return 0;
}

} // namespace

extern "C" int get_prod_version(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    snprintf(buffer, size, "%s", "1.0.0-host");
    std::string path = dev_path("/etc/version");
    file_owner f(path.empty() ? nullptr : fopen(path.c_str(), "r"));
    char line[256];
    if (f && fgets(line, sizeof(line), f.get())) {
        line[strcspn(line, "\r\n")] = '\0';
        snprintf(buffer, size, "%s", line);
    }
    return 0;
}

extern "C" int systool_restore_reboot(void) { return record("restore_reboot"); }
extern "C" int systool_reboot(void) { return record("reboot"); }
extern "C" int systool_restore_db(void) { return record("restore_db"); }
extern "C" int systool_restore_pic(void) { return record("restore_pic"); }
