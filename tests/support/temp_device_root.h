// A temporary device root for a whole test process.
//
// The host platform reads DEVICE_ROOT once, so the root is made before main runs (by
// the static initialiser below) and removed when the process that made it exits.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/root_folder.h"

namespace test_root {

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

struct owner {
    std::string path;
    pid_t pid = 0;
};

inline owner &state()
{
    static owner o;
    return o;
}

inline void remove_root()
{
    if (getpid() == state().pid && !state().path.empty())
        nftw(state().path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The device root of this process ("/tmp/devroot.XXXXXX", see root_folder.h), made on
// first call.
inline const std::string &device_root()
{
    owner &o = state();
    if (o.path.empty()) {
        std::string tmpl = root_template();
        if (!mkdtemp(&tmpl[0])) {
            perror("mkdtemp");
            abort();
        }
        o.path = tmpl;
        o.pid = getpid();
        setenv("DEVICE_ROOT", tmpl.c_str(), 1);
        atexit(remove_root);
    }
    return o.path;
}

[[maybe_unused]] static const std::string &made_before_main = device_root();

} // namespace test_root
