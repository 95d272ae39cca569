#include "tests/support/portal_module.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "tests/support/run_command.h"

namespace {

// A child ended by a signal has no exit code of its own and counts as 128, so callers comparing
// with 0 see a failure.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128; }

} // namespace

bool portal_module_fixture::prepare()
{
    const char *path = getenv("PATH");
    std::string devbin = std::string(SOURCE_DIR) + "/devsim/devbin";
    std::string current = path ? path : "/usr/bin:/bin";
    // The colon is part of the comparison, so a repeated prepare() does not add the folder twice.
    if (current.compare(0, devbin.size() + 1, devbin + ":") != 0)
        setenv("PATH", (devbin + ":" + current).c_str(), 1);
    std::string prefix = TEST_EXEC_PREFIX;
    setenv("PORTALMOD", ((prefix.empty() ? "" : prefix + " ") + BUILD_DIR + "/devsim/portalmod/portalmod").c_str(), 1);
    std::string module = dev_path("/lib/modules/portal.ko");
    // An empty device root is refused before any folder or file is made.
    if (!dev_root()[0] || !host::make_parent_dirs(module))
        return false;
    // Append mode creates a missing file but keeps the content of an existing one.
    std::ofstream(module, std::ios::app).flush();
    return access(module.c_str(), F_OK) == 0;
}

bool portal_module_fixture::load() { return shell("insmod /lib/modules/portal.ko") == 0; }

void portal_module_fixture::remove() { shell("rmmod portal 2>/dev/null"); }

int portal_module_fixture::shell(const std::string &command) { return exit_status(system(command.c_str())); }

int portal_module_fixture::portalmod(const std::vector<std::string> &args, std::string *out)
{
    if (args.empty())
        return 128;
    // PORTALMOD stays unquoted because it may hold a prefix command before the program, which the
    // shell must split into words.
    std::string command = "$PORTALMOD " + testsupport::shell_quoted(args[0]) + " " + testsupport::shell_quoted(dev_root());
    for (size_t i = 1; i < args.size(); i++)
        command += " " + testsupport::shell_quoted(args[i]);
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return 128;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    int status = exit_status(pclose(pipe));
    if (out)
        *out = text;
    return status;
}

std::vector<std::string> portal_module_fixture::calls()
{
    std::string text;
    std::vector<std::string> lines;
    // The placeholder line keeps a failed query from looking like a module that received no calls.
    if (portalmod({"calls"}, &text) != 0)
        return {"(portalmod calls failed)"};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

portal_json portal_module_fixture::state()
{
    std::string text;
    if (portalmod({"state"}, &text) != 0)
        return nullptr;
    return portal_json(cJSON_Parse(text.c_str()));
}

std::vector<std::string> portal_module_fixture::users()
{
    std::vector<std::string> ips;
    portal_json now = state();
    const cJSON *user = nullptr;
    // A null state gives an empty list here, the same as a loaded module without users.
    cJSON_ArrayForEach(user, cJSON_GetObjectItem(now.get(), "Users"))
    {
        const cJSON *ip = cJSON_GetObjectItem(user, "Ip");
        ips.push_back(cJSON_IsString(ip) ? ip->valuestring : "?");
    }
    return ips;
}

bool portal_module_fixture::holds(const std::string &ip)
{
    std::vector<std::string> ips = users();
    return std::find(ips.begin(), ips.end(), ip) != ips.end();
}

bool portal_module_fixture::wait_listeners(int count, int timeout_ms)
{
    // The state is read before the limit is checked, so a timeout of 0 still gets one try; 50
    // gives four, at 0, 20, 40 and 60. Only the sleeps are counted, not the time the queries take.
    for (int waited = 0;; waited += 20) {
        auto now = state();
        const cJSON *listeners = cJSON_GetObjectItem(now.get(), "Listeners");
        if (cJSON_IsNumber(listeners) && listeners->valueint == count)
            return true;
        if (waited >= timeout_ms)
            return false;
        usleep(20 * 1000);
    }
}
