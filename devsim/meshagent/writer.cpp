#include "devsim/meshagent/writer.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "platform/devroot.h"

namespace meshagent {

pid_t lock_holder(const char *name)
{
    std::string path = dev_path("/var/lock/") + name + ".lock";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    FILE *locks = fopen("/proc/locks", "re");
    if (!locks)
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 23461 fe:00:10953763 0 EOF"; waiters have "->" after the number.
    pid_t holder = 0;
    char line[256];
    while (!holder && fgets(line, sizeof(line), locks)) {
        char kind[16], mode[16], access[16];
        int pid;
        unsigned int major_no, minor_no;
        unsigned long long inode;
        if (sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &major_no, &minor_no,
                   &inode) == 7 &&
            strcmp(kind, "FLOCK") == 0 && inode == (unsigned long long)st.st_ino && major_no == major(st.st_dev) &&
            minor_no == minor(st.st_dev))
            holder = pid;
    }
    fclose(locks);
    return holder;
}

} // namespace meshagent
