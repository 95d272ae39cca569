#include "devsim/meshagent/writer.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "platform/devroot.h"

namespace meshagent {

namespace {

// One read of the kernel's lock table: the holder of the flock on `st`, or 0.
pid_t holder_in_locks(const struct stat &st)
{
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

} // namespace

pid_t lock_holder(const char *name)
{
    std::string path = dev_path("/var/lock/") + name + ".lock";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    // The kernel writes the table out in pieces; while other processes take and drop
    // locks, one read can miss a line.  A holder seen in any of three reads holds it.
    pid_t holder = 0;
    for (int read = 0; read < 3 && !holder; read++)
        holder = holder_in_locks(st);
    return holder;
}

} // namespace meshagent
