// The portal module stand-in of a test's device: the device's insmod and rmmod
// (devsim/devbin) and the stand-in from the build (devsim/portalmod), under the test
// process's device root.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

struct portal_json_free {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using portal_json = std::unique_ptr<cJSON, portal_json_free>;

class portal_module_fixture {
public:
    // Puts devsim/devbin first on PATH, names the stand-in in PORTALMOD and creates the
    // module file "/lib/modules/portal.ko".  False when that cannot be done.
    bool prepare();
    // "insmod /lib/modules/portal.ko"; true when it loaded.
    bool load();
    // "rmmod portal", quietly (nothing happens when it is not loaded).
    void remove();

    // Runs a shell command in the device's environment; its exit status.
    int shell(const std::string &command);
    // Runs "portalmod <args[0]> <root> <args[1..]>"; its exit status, its standard output
    // in `out` when given.
    int portalmod(const std::vector<std::string> &args, std::string *out = nullptr);

    // The calls the module received, in order ("portalmod calls").
    std::vector<std::string> calls();
    // What the module holds ("portalmod state"); null when it is not loaded.
    portal_json state();
    // The addresses of the users the module lets pass, in its order ("?" for one without).
    std::vector<std::string> users();
    // True when the module lets the user at `ip` pass.
    bool holds(const std::string &ip);
    // Waits up to `timeout_ms` until `count` event listeners are connected.
    bool wait_listeners(int count, int timeout_ms);
};
