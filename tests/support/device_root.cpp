/*
 * Gives the test process one temporary folder as its device root, with helpers to read and write
 * files. The first call to test_device_root() makes the folder, exports it in the environment and
 * registers its removal at exit; later calls return the same string. The file helpers take real
 * paths, so a device path goes through test_path() first.
 */
#include "tests/support/device_root.h"

#include <ftw.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/devroot.h"

namespace {

pid_t creator = 0;
std::string root;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void remove_root()
{
    // A forked child that ends through exit() runs this handler too; the pid check keeps it from
    // deleting its parent's root. FTW_DEPTH empties folders before their removal, and FTW_PHYS
    // keeps the walk from following links.
    if (getpid() == creator && !root.empty())
        nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool make_parents(const std::string &path)
{
    // For "/a/b/c" this makes "/a" and "/a/b"; the last part is left to the caller.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (access(dir.c_str(), F_OK) != 0 && mkdir(dir.c_str(), 0755) != 0)
            return false;
    }
    return true;
}

} // namespace

const std::string &test_device_root()
{
    if (root.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/device.XXXXXX";
        if (!mkdtemp(&pattern[0]))
            abort();
        root = pattern;
        creator = getpid();
        setenv("DEVICE_ROOT", root.c_str(), 1);
        atexit(remove_root);
        if (std::string(dev_root()) != root) {
            fprintf(stderr, "device root already fixed to %s before the test chose one\n", dev_root());
            abort();
        }
    }
    return root;
}

std::string test_path(const std::string &device_path) { return test_device_root() + device_path; }

bool write_test_file(const std::string &path, const std::string &content)
{
    if (!make_parents(path))
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string read_test_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
