// Options the benchmarks take besides Google Benchmark's own, taken out of argv before
// benchmark::Initialize:
//   --folder=DIR  make the device root in DIR: a tmpfs such as /dev/shm (where the
//                 device keeps "/var") or a folder on disk such as /var/tmp; without it
//                 the root is made in $TMPDIR or /tmp (tests/support/root_folder.h)
//   --users=N     the number of users on line, where a benchmark has them
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace bench_opts {

struct options {
    std::string folder; // empty: the default
    long users = 0;     // 0: the benchmark's default
};

// Reads and removes the options.  The device root may be made before main runs, so with
// --folder the process runs itself again with TMPDIR=DIR, unless it already does (the
// empty root made before is removed first).  Exits with a message on a bad option.
inline options take(int &argc, char **argv)
{
    options opts;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strncmp(arg, "--folder=", 9) == 0) {
            opts.folder = arg + 9;
        } else if (strncmp(arg, "--users=", 8) == 0) {
            char *end = nullptr;
            opts.users = strtol(arg + 8, &end, 10);
            if (*end || opts.users <= 0) {
                fprintf(stderr, "bad %s\n", arg);
                exit(2);
            }
        } else {
            kept++;
        }
    }
    const char *now = getenv("TMPDIR");
    if (!opts.folder.empty() && (!now || opts.folder != now)) {
        const char *made = getenv("DEVICE_ROOT");
        if (made)
            rmdir(made); // only when still empty
        setenv("TMPDIR", opts.folder.c_str(), 1);
        unsetenv("DEVICE_ROOT");
        execv("/proc/self/exe", argv);
        perror("execv");
        exit(2);
    }
    int out = 1;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--folder=", 9) != 0 && strncmp(argv[i], "--users=", 8) != 0)
            argv[out++] = argv[i];
    argv[out] = nullptr;
    argc = kept;
    return opts;
}

} // namespace bench_opts
