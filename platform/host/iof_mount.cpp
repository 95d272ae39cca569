// Host mount points: the device's mount table is the device file "/proc/mounts".
#include <sstream>
#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/host/iof_state.h"
#include "platform/iof.h"

namespace {

constexpr size_t MOUNT_TABLE_MAX = 1024 * 1024;

} // namespace

// Non-zero when a line of the table has `path` as its second field.
extern "C" int prod_check_mount_exist(const char *path)
{
    std::string table;
    if (!path || !path[0] || !host::read_file(dev_path(IOF_MOUNTS), MOUNT_TABLE_MAX, table))
        return 0;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mount_point;
        if (fields >> device >> mount_point && mount_point == path)
            return 1;
    }
    return 0;
}
