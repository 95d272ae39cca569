// sentrad: one instance per device, no options; runs until a signal ends it.
#include <malloc.h>
#include <unistd.h>
#ifdef SANITIZE_BUILD
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/bus.h"
#include "platform/util.h"
#include "sentrad/sentrad.h"

int main(void)
{
#ifdef M_ARENA_MAX
    // One malloc arena for all threads (glibc): they are a dozen, mostly idle, and each
    // arena of its own would keep memory of its own.
    mallopt(M_ARENA_MAX, 1);
#endif
    if (!ipc_lock_nowait("sentrad"))
        return -1;
    if (initialize() != 1) {
        sleep(1);
        return -1;
    }
    verezar_set_interval(60.0, timer_handler, nullptr);
    verezar_set_interval(kGiveBackSeconds, give_back_memory, nullptr);
    subscribe_topics();
    verezar_run();
#ifdef SANITIZE_BUILD
    // The loop ended on SIGTERM: the leak check runs now, while the other threads still
    // hold what they use, and the process ends without running the static destructors
    // under their feet.
    __lsan_do_leak_check();
    _exit(0);
#endif
    return 0;
}
