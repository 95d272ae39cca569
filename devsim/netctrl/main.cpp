// The rate-control and connection-limit modules of a simulated device (module.h), and
// their command.
//
//   netctrl                     the modules (DEVICE_ROOT names the device folder,
//                               BUS_SOCKET its broker), in the device's network
//                               namespace; "netctrl: <pid> listening ..." on standard
//                               error once the bus brings it its requests; SIGTERM
//                               ends it and deletes its tables
//   netctrl rules <root> [--json]
//                               the rules in force: one line per rate rule
//                               ("rate <MAC> up <kbit/s> down <kbit/s>", 0 unlimited) and
//                               per connection limit ("conn <IP> <limit>"), oldest first
//
// Its log (standard error) has one line per request it ignored and why.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <cjson/cJSON.h>

#include "devsim/netctrl/module.h"
#include "platform/bus.h"
#include "platform/devroot.h"
#include "platform/host/bus_control.h"
#include "platform/host/host_files.h"
#include "platform/util.h"

namespace {

// The module the bus handlers reach (the bus takes plain functions).
netctrl::module *the_module = nullptr;
constexpr const char *PROBE_TOPIC = "netctrl.probe";
constexpr double STATE_WRITE_S = 0.2; // how late the state file may be

void log_line(const std::string &line)
{
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

void on_tc(const char *, void *data, unsigned int len)
{
    the_module->on_message(netctrl::module_topic::tc, static_cast<const char *>(data), len);
}

void on_connect_limit(const char *, void *data, unsigned int len)
{
    the_module->on_message(netctrl::module_topic::connect_limit, static_cast<const char *>(data), len);
}

// The module's own probe came back: the broker has its subscriptions.
void on_probe(const char *, void *, unsigned int)
{
    static bool said = false;
    if (!said)
        log_line("netctrl: " + std::to_string((int)getpid()) + " listening on api.tc and api.connect_limit");
    said = true;
}

void write_state(const char *, void *, unsigned int)
{
    if (the_module->take_changed() && !host::write_file_atomic(dev_path(netctrl::STATE_PATH), the_module->state_json()))
        log_line(std::string("netctrl: cannot write ") + netctrl::STATE_PATH);
}

void on_stop(int) { verezar_stop(); }

int serve()
{
    if (!ipc_lock_nowait("netctrl")) {
        log_line("netctrl: already running");
        return 1;
    }
    netctrl::module module(log_line);
    the_module = &module;
    module.load();
    if (!host::make_parent_dirs(dev_path(netctrl::STATE_PATH)))
        log_line("netctrl: cannot make the folder of its state file");
    struct sigaction action = {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    if (verezar_subscribe("api.tc", on_tc) != 0 || verezar_subscribe("api.connect_limit", on_connect_limit) != 0 ||
        verezar_subscribe(PROBE_TOPIC, on_probe) != 0 ||
        verezar_set_interval(STATE_WRITE_S, write_state, nullptr) != 0 ||
        verezar_publish(PROBE_TOPIC, "", 1) != 0) {
        log_line("netctrl: cannot use the bus");
        return 1;
    }
    write_state(nullptr, nullptr, 0);
    int status = verezar_run();
    the_module = nullptr;
    return status == 0 ? 0 : 1;
}

int show_rules(const std::string &root, bool json)
{
    std::string text;
    if (!host::read_file(root + netctrl::STATE_PATH, 16 * 1024 * 1024, text)) {
        fprintf(stderr, "netctrl: no rules in %s (is the module running?)\n", root.c_str());
        return 2;
    }
    if (json) {
        fputs(text.c_str(), stdout);
        return 0;
    }
    std::unique_ptr<cJSON, void (*)(cJSON *)> state(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!state) {
        fprintf(stderr, "netctrl: unreadable state in %s\n", root.c_str());
        return 1;
    }
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(state.get(), "Rates"))
    {
        const cJSON *mac = cJSON_GetObjectItem(item, "Mac");
        printf("rate %s up %d down %d\n", cJSON_IsString(mac) ? mac->valuestring : "?",
               cJSON_GetObjectItem(item, "Up") ? cJSON_GetObjectItem(item, "Up")->valueint : 0,
               cJSON_GetObjectItem(item, "Down") ? cJSON_GetObjectItem(item, "Down")->valueint : 0);
    }
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(state.get(), "ConnLimits"))
    {
        const cJSON *ip = cJSON_GetObjectItem(item, "Ip");
        const cJSON *limit = cJSON_GetObjectItem(item, "Limit");
        printf("conn %s %d\n", cJSON_IsString(ip) ? ip->valuestring : "?", limit ? limit->valueint : 0);
    }
    const cJSON *reason = cJSON_GetObjectItem(state.get(), "NotEnforcing");
    if (cJSON_IsString(reason))
        printf("(not enforcing: %s)\n", reason->valuestring);
    return 0;
}

int usage()
{
    fprintf(stderr, "usage: netctrl\n       netctrl rules <root> [--json]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 1)
        return serve();
    if (strcmp(argv[1], "rules") == 0 && (argc == 3 || (argc == 4 && strcmp(argv[3], "--json") == 0)))
        return show_rules(argv[2], argc == 4);
    return usage();
}
