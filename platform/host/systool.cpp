// Host system tools: the requests are recorded under the device root, never carried out.
#include "platform/systool.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/util.h"

namespace {

int record(const char *operation)
{
    const char *now = get_datetime_str();
    return do_file_cmd("/var/systool.log", 1, "%s %s\n", now ? now : "", operation);
}

} // namespace

extern "C" int get_prod_version(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    std::string text;
    std::string path = dev_path("/etc/version");
    if (path.empty() || !host::read_file(path, 4096, text) || text.empty())
        text = "1.0.0-host";
    text.resize(strcspn(text.c_str(), "\r\n"));
    snprintf(buffer, size, "%s", text.c_str());
    return 0;
}

extern "C" int systool_restore_reboot(void) { return record("restore_reboot"); }
extern "C" int systool_reboot(void) { return record("reboot"); }
extern "C" int systool_restore_db(void) { return record("restore_db"); }
extern "C" int systool_restore_pic(void) { return record("restore_pic"); }
