// Host system tools: the requests are recorded under the device root, never carried out.
#include "platform/systool.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/util.h"

namespace {

// Appends "<date time> <operation>" to the device file "/var/systool.log".
int record(const char *operation)
{
    const char *now = get_datetime_str();
    std::string line = std::string(now ? now : "") + " " + operation + "\n";
    std::string path = dev_path("/var/systool.log");
    // An empty device path gives descriptor -1 and so a failed request; O_APPEND puts each line at
    // the file's end even when several processes record.
    host::unique_fd fd(path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    return fd.valid() && host::write_all(fd.get(), line.data(), line.size()) ? 0 : -1;
}

} // namespace

extern "C" int get_prod_version(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    std::string text;
    std::string path = dev_path("/etc/version");
    // A missing or empty file is no error: the fixed version text stands in.
    if (path.empty() || !host::read_file(path, 4096, text) || text.empty())
        text = "1.0.0-host";
    // strcspn gives the index of the first CR or LF, or the whole length without one: "2.1\r\n" is
    // cut to 3 characters, "2.1".
    text.resize(strcspn(text.c_str(), "\r\n"));
    snprintf(buffer, size, "%s", text.c_str());
    return 0;
}

// A result of 0 means only that the line was written; the caller keeps running.
extern "C" int systool_restore_reboot(void) { return record("restore_reboot"); }
extern "C" int systool_reboot(void) { return record("reboot"); }
extern "C" int systool_restore_db(void) { return record("restore_db"); }
extern "C" int systool_restore_pic(void) { return record("restore_pic"); }
