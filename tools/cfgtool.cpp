// cfgtool: reads and changes the configuration store of a simulated device.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/cfg.h"
#include "platform/host/cfg_admin.h"

namespace {

const char kUsage[] =
    "usage: cfgtool [--root DIR] [--area AREA] COMMAND [ARGS]\n"
    "\n"
    "Reads and changes the configuration store of the device whose root is DIR\n"
    "(default: $DEVICE_ROOT; the store is DIR/etc/cfm/cfm.db).\n"
    "\n"
    "areas (default running):\n"
    "  running        values the daemons read and write\n"
    "  saved          running values as of the last commit\n"
    "  default        factory defaults\n"
    "  factory        the factory parameter area\n"
    "  factory-saved  the factory area as of its last commit\n"
    "  tmp            the temporary key-value table\n"
    "\n"
    "commands:\n"
    "  get KEY             print the value (exit 1 when unset)\n"
    "  set KEY VALUE       store a value (also for a refused key)\n"
    "  unset KEY           remove a key\n"
    "  list                print every KEY=VALUE, sorted by key\n"
    "  refuse KEY          make writes of KEY into the area fail\n"
    "  allow KEY           let writes of KEY into the area work again\n"
    "  refused             print every refusal as AREA KEY\n"
    "  commit              copy running to saved (as CommitCfm does)\n"
    "  commit-factory      copy factory to factory-saved (as ApmibCommitCfm does)\n"
    "\n"
    "examples:\n"
    "  cfgtool --root /tmp/dev1 set portal.sms.provider 2\n"
    "  cfgtool --root /tmp/dev1 --area saved get reason.reboot\n"
    "  DEVICE_ROOT=/tmp/dev1 cfgtool --area factory list\n"
    "  cfgtool --root /tmp/dev1 --area default refuse wl.ssid\n";

int usage_error(const char *message)
{
    fprintf(stderr, "cfgtool: %s\n\n%s", message, kUsage);
    return 2;
}

int run(cfg_area area, const std::string &command, const std::vector<std::string> &args)
{
    auto need = [&](size_t n) { return args.size() == n; };
    if (command == "get" && need(1)) {
        auto value = cfg_admin_get(area, args[0]);
        if (!value)
            return 1;
        printf("%s\n", value->c_str());
        return 0;
    }
    if (command == "set" && need(2))
        return cfg_admin_set(area, args[0], args[1]) ? 0 : 1;
    if (command == "unset" && need(1))
        return cfg_admin_unset(area, args[0]) ? 0 : 1;
    if ((command == "refuse" || command == "allow") && need(1))
        return cfg_admin_refuse(area, args[0], command == "refuse") ? 0 : 1;
    if ((command == "list" || command == "refused") && need(0)) {
        auto pairs = command == "list" ? cfg_admin_list(area) : cfg_admin_refusals();
        if (!pairs)
            return 1;
        for (const auto &p : *pairs)
            printf(command == "list" ? "%s=%s\n" : "%s %s\n", p.first.c_str(), p.second.c_str());
        return 0;
    }
    if (command == "commit" && need(0))
        return CommitCfm() == 0 ? 0 : 1;
    if (command == "commit-factory" && need(0))
        return ApmibCommitCfm() == 0 ? 0 : 1;
    return usage_error(("bad command or arguments: " + command).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    cfg_area area = cfg_area::running;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc)
            return usage_error(("missing value of " + opt).c_str());
        if (opt == "--root") {
            setenv("DEVICE_ROOT", argv[++i], 1);
        } else if (opt == "--area") {
            auto named = cfg_area_by_name(argv[++i]);
            if (!named)
                return usage_error(("unknown area " + std::string(argv[i])).c_str());
            area = *named;
        } else {
            return usage_error(("unknown option " + opt).c_str());
        }
    }
    if (i >= argc)
        return usage_error("no command");
    const char *root = getenv("DEVICE_ROOT");
    if (!root || !root[0])
        return usage_error("no device root: give --root DIR or set DEVICE_ROOT");
    return run(area, argv[i], std::vector<std::string>(argv + i + 1, argv + argc));
}
