// The README's tour, run as a new user runs it: each command of its transcripts against a
// device in a folder of its own, each answer checked against the lines the README shows,
// and after the device is stopped no process of it and no mount is left.
//
// A transcript is a fenced "console" block of the section "## A short tour": a line
// "$ <command>" is run from the top of the checkout with the folder "dev/sim" replaced by
// the test's own; the lines after it are what the command prints, in order (other lines
// may come between them).  A shown line ending in "..." stands for any line beginning
// with what comes before the dots; a line of "..." alone only marks an elision.
// With TOUR_INSTALLED_ROOT set (scripts/test-package), the device runs the programs the
// Debian packages installed in that root (tools/device up --installed).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device.h"
#include "tests/support/runner_device.h"

namespace {

struct tour_step {
    std::string command;
    std::vector<std::string> shown;
};

std::string rstrip(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t' || text.back() == '\n'))
        text.pop_back();
    return text;
}

std::vector<tour_step> read_tour(const std::string &readme)
{
    std::vector<tour_step> steps;
    std::istringstream in(readme);
    std::string line;
    bool in_section = false, in_block = false;
    while (std::getline(in, line)) {
        line = rstrip(line);
        if (!in_block && line.rfind("## ", 0) == 0) {
            in_section = line == "## A short tour";
            continue;
        }
        if (!in_section)
            continue;
        if (!in_block) {
            in_block = line == "```console";
            continue;
        }
        if (line == "```") {
            in_block = false;
        } else if (line.rfind("$ ", 0) == 0) {
            steps.push_back({line.substr(2), {}});
        } else if (!line.empty() && line != "..." && !steps.empty()) {
            steps.back().shown.push_back(line);
        }
    }
    return steps;
}

bool line_matches(const std::string &shown, const std::string &line)
{
    const std::string dots = "...";
    if (shown.size() > dots.size() && shown.compare(shown.size() - dots.size(), dots.size(), dots) == 0)
        return line.rfind(shown.substr(0, shown.size() - dots.size()), 0) == 0;
    return line == shown;
}

// The first shown line that the output does not hold in order, or "" when it holds all.
std::string missing_line(const std::vector<std::string> &shown, const std::string &output)
{
    std::istringstream in(output);
    std::string line;
    size_t next = 0;
    while (next < shown.size() && std::getline(in, line))
        if (line_matches(shown[next], rstrip(line)))
            next++;
    return next < shown.size() ? shown[next] : "";
}

// Processes whose environment names the device's folder as DEVICE_ROOT.
std::vector<std::string> device_processes(const std::string &root)
{
    std::vector<std::string> found;
    const std::string wanted = "DEVICE_ROOT=" + root;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream env(entry.path() / "environ", std::ios::binary);
        std::string var;
        while (std::getline(env, var, '\0'))
            if (var == wanted) {
                found.push_back(pid + " " + test_device::read_text("/proc/" + pid + "/comm"));
                break;
            }
    }
    return found;
}

bool process_gone(const std::string &pid)
{
    std::string stat = test_device::read_text("/proc/" + pid + "/stat");
    size_t close = stat.rfind(") ");
    return close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Lines of the machine's mount table, and of the device's namespace holder while it
// lives, that name the folder.
std::vector<std::string> device_mounts(const std::string &root, const std::string &holder)
{
    std::vector<std::string> found;
    for (const std::string &table : {std::string("/proc/self/mounts"), "/proc/" + holder + "/mounts"}) {
        std::istringstream in(test_device::read_text(table));
        std::string line;
        while (std::getline(in, line))
            if (line.find(root) != std::string::npos)
                found.push_back(line);
    }
    return found;
}

using testsupport::replace_all;

class DeviceTourTest : public testsupport::RunnerDeviceTest {};

TEST_F(DeviceTourTest, ReadmeTourGivesWhatTheReadmeShows)
{
    std::vector<tour_step> steps = read_tour(test_device::read_text(SOURCE_DIR "/README.md"));
    ASSERT_GE(steps.size(), 3u) << "no tour transcript in README.md";
    ASSERT_EQ(steps.front().command.rfind("tools/device up -d", 0), 0u) << steps.front().command;
    ASSERT_EQ(steps.back().command.rfind("tools/device down", 0), 0u) << steps.back().command;

    const char *installed = getenv("TOUR_INSTALLED_ROOT");
    std::string up_installed = installed && installed[0] ? std::string("tools/device up -d --installed '") +
                                                               installed + "'"
                                                         : std::string("tools/device up -d");
    std::string holder;
    for (const tour_step &step : steps) {
        std::string command = replace_all(step.command, "dev/sim", root_);
        if (command.rfind("tools/device up -d", 0) == 0)
            command.replace(0, strlen("tools/device up -d"), up_installed);
        SCOPED_TRACE(command);
        std::string out;
        int status = testsupport::run_in_checkout(command, &out);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(missing_line(step.shown, out), "") << "whole output:\n" << out;
        if (holder.empty())
            holder = rstrip(test_device::read_text(root_ + "/run/ns.pid"));
    }

    EXPECT_EQ(device_processes(root_), std::vector<std::string>{});
    if (!holder.empty()) {
        EXPECT_TRUE(process_gone(holder)) << "the namespace holder " << holder << " still runs";
    }
    EXPECT_EQ(device_mounts(root_, holder), std::vector<std::string>{});

    // What the device made of its own is its user's alone: the tables (account passwords,
    // Wi-Fi and mesh keys, SMS codes) with their WAL and shared-memory files, the logs and
    // the locks.
    std::vector<std::string> open_to_others;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root_)) {
        std::string path = entry.path().string().substr(root_.size());
        bool kept = path.rfind("/etc/db/", 0) == 0 || path.rfind("/etc/cfm/", 0) == 0 ||
                    path.rfind("/var/log/", 0) == 0 || path.rfind("/var/lock/", 0) == 0 ||
                    path.rfind("/var/lib/", 0) == 0 || path.rfind("/var/mem.db", 0) == 0;
        if (kept && entry.is_regular_file() &&
            (entry.status().permissions() & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                std::filesystem::perms::none)
            open_to_others.push_back(path);
    }
    EXPECT_EQ(open_to_others, std::vector<std::string>{});
}

} // namespace
