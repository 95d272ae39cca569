// Reset button: the agent takes the button over for the factory test.  At start-up it
// runs the GPIO set-up script left for it, sets the button's action time to 0 and has
// the IO driver signal this process (SIGUSR1) when the button is pressed; the handler
// records the press and blinks the LEDs.
//
// The handler only makes async-signal-safe calls: its lines go out with one write(2)
// each (vek_log_safe, vek_print_safe), the LED and button calls of the IO driver are
// safe, it sleeps with nanosleep and (re)installs itself with sigaction.  errno is kept.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/iof.h"
#include "platform/log.h"
#include "platform/util.h"
#include "vek/hardware.h"
#include "vek/log.h"

namespace {

const char k_gpio_conf[] = "/etc/gpio_conf";
const char k_act_time[] = "/sys/devices/virtual/misc/nbx_gpio/gpio_base/reset_btn/act_time";
enum { BLINK_US = 500000 };

void pause_us(long us)
{
    struct timespec left = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
}

// Interrupted system calls of the receive loop carry on after the handler.
int set_action(int sig, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(sig, &action, nullptr);
}

} // namespace

void run_gpio_conf(void)
{
    char path[512];
    if (vek_shell_device_path(k_gpio_conf, path, sizeof(path)) != 0)
        return;
    doSystemCmd("sh %s 2> /dev/null", path);
    doSystemCmd("rm %s 2> /dev/null", path);
}

// The handler is in place before the driver is told to signal this process, so a press
// during start-up cannot end the agent (SIGUSR1 would otherwise terminate it); without a
// handler the driver is not told at all.  The button's action time is set to 0 in
// either case.
void init_reset_button(void)
{
    if (set_action(SIGUSR1, reset_btn_handler) != 0) {
        int err = errno;
        VEK_ERR("Failed(%d) to listen signal of RESET button, %s.", err, strerror(err));
    } else {
        iof_gpio_set_start(VEK_RESET_BUTTON_ITEM, 0);
        iof_gpio_set_freq(VEK_RESET_BUTTON_ITEM, 1);
        iof_gpio_set_signal(VEK_RESET_BUTTON_ITEM, SIGUSR1);
        iof_gpio_set_pid(VEK_RESET_BUTTON_ITEM, getpid());
        iof_gpio_set_start(VEK_RESET_BUTTON_ITEM, 1);
    }
    if (get_dbg_level("prod") > PROD_DBG_DEBUG)
        prod_debug(__func__, __LINE__, PROD_DBG_INFO, "prod", "%s to file `%s`: 0", "Write", k_act_time);
    do_file_cmd(k_act_time, 0, "0");
}

void reset_btn_handler(int sig)
{
    int saved_errno = errno;
    vek_print_safe(__LINE__, __func__, "ENTER >>> ", __func__);
    set_action(sig, SIG_IGN);
    iof_gpio_set_start(VEK_RESET_BUTTON_ITEM, 0);
    VEK_LOG_SAFE(VEK_COLOR_WHITE, "RESET button is pressed!");
    reset_button_pressed = 1;
    set_all_led_status(0);
    pause_us(BLINK_US);
    set_all_led_status(1);
    pause_us(BLINK_US);
    iof_gpio_set_start(VEK_RESET_BUTTON_ITEM, 1);
    set_action(sig, reset_btn_handler);
    vek_print_safe(__LINE__, __func__, "LEAVE <<< ", __func__);
    errno = saved_errno;
}
