// A simulated device made by the runner, tools/device, in a temporary folder of its own,
// as a user makes one: the commands run from the top of the checkout with this build
// tree's programs.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"

namespace testsupport {

inline std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs a shell command from the top of the checkout with the programs of this build tree;
// its exit status, standard output and error in `output`.
inline int run_in_checkout(const std::string &command, std::string *output)
{
    std::string line = "cd '" SOURCE_DIR "' && BUILD_DIR='" BUILD_DIR "' sh -c '" +
                       replace_all(command, "'", "'\\''") + "' 2>&1 </dev/null";
    command_result r = run_command(line);
    *output = r.out;
    return r.status;
}

// The fixture: a folder for the device (root_), which is brought down and removed after
// the test.  Skipped where the runner cannot make a device: under an emulator (it starts
// the build tree's programs directly) or without a private network namespace.
class RunnerDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (strlen(TEST_EXEC_PREFIX) > 0)
            GTEST_SKIP() << "the device runner starts the build tree's programs directly, not through "
                         << TEST_EXEC_PREFIX;
        std::string out;
        if (run_in_checkout(geteuid() == 0 ? "unshare --net true" : "unshare --user --map-root-user --net true",
                            &out) != 0)
            GTEST_SKIP() << "no private network namespace for the device here: " << out;
        char folder[] = "/tmp/runner.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
    }

    void TearDown() override
    {
        if (root_.empty())
            return;
        std::string out;
        run_in_checkout("tools/device down " + root_, &out);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string root_;
};

} // namespace testsupport
