// vek, the factory test agent: start-up, then the encrypted command channel for good.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#ifdef SANITIZE_BUILD
#include <sanitizer/lsan_interface.h>
#endif

#include <string>

#include "platform/bus.h"
#include "platform/devroot.h"
#include "platform/util.h"
#include "vek/channel_key.h"
#include "vek/hardware.h"
#include "vek/log.h"
#include "vek/radio.h"
#include "vek/vek.h"

namespace {

// The agent subscribes nothing; it only publishes (the Wi-Fi module request after a
// channel change).  The bus hands published messages to the broker from inside its loop,
// so the loop runs on a thread of its own and never touches the channel's state.
void *bus_loop(void *)
{
    set_thread_name("bus");
    verezar_run();
    return nullptr;
}

#ifdef SANITIZE_BUILD
// A sanitizer build ends on SIGTERM after its leak check (tests stop the agent so).  The
// signal is blocked in every thread and taken by a thread of its own, so that the check
// runs outside a signal handler.
void *leak_check_on_sigterm(void *)
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int signo = 0;
    while (sigwait(&term, &signo) != 0) {
    }
    __lsan_do_leak_check();
    _exit(0);
}

void end_cleanly_on_sigterm()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    start_thread(leak_check_on_sigterm, nullptr);
}
#endif

} // namespace

int main()
{
#ifdef SANITIZE_BUILD
    end_cleanly_on_sigterm();
#endif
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

    int sock = vek_open_channel(__func__);
    if (sock < 0)
        return 1;
    // The reset button's signal is for the main thread alone (its handler interrupts the
    // receive loop): the bus thread, and any thread it starts, keeps it blocked.
    sigset_t button, before;
    sigemptyset(&button);
    sigaddset(&button, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &button, &before);
    if (start_thread(bus_loop, nullptr) < 0)
        VEK_ERR("cannot start the bus loop");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    run_gpio_conf();
    init_reset_button();
    VEK_LOG("VEK start loop.");
    vek_receive_loop(__func__, sock);
}
