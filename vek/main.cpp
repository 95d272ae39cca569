// vek, the factory test agent: start-up, then the encrypted command channel for good.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "platform/devroot.h"
#include "platform/util.h"
#include "vek/channel_key.h"
#include "vek/log.h"
#include "vek/vek.h"

int main()
{
    if (!ipc_lock_nowait("vek")) {
        VEK_ERR("ignore reset msg, because vek is running already.");
        return 1;
    }
    VEK_LOG("vek start");
    do_file_cmd("/var/vek.pid", 0, "%d", (int)getpid());

    char why[160];
    if (vek_channel_key_load(dev_path(VEK_KEY_FILE).c_str(), why, sizeof(why)) < 0) {
        VEK_ERR("channel key %s refused: %s", VEK_KEY_FILE, why);
        return 1;
    }
    if (!init_platform())
        VEK_ERR("init platform error");

    int sock = vek_open_channel();
    if (sock < 0)
        return 1;
    // The GPIO script and the reset button are set up here, once the socket is bound.
    VEK_LOG("VEK start loop.");
    vek_receive_loop(sock);
}
