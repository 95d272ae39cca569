// Where test and benchmark processes make their device roots: in $TMPDIR when it is
// set (a benchmark's --folder, tests/support/bench_options.h), else in /tmp.
#pragma once

#include <stdlib.h>

#include <string>

namespace test_root {

// The mkdtemp template of a new device root.
inline std::string root_template()
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir && dir[0] ? dir : "/tmp") + "/devroot.XXXXXX";
}

} // namespace test_root
