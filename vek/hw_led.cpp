// LED checks: all LEDs on or off for the operator to judge.
#include <stddef.h>
#include <string.h>

#include "platform/iof.h"
#include "vek/hardware.h"
#include "vek/log.h"

namespace {

const int k_leds[] = {0, 7, 9};

} // namespace

// Every call is made even after one failed.  Only async-signal-safe calls (the reset
// handler blinks the LEDs with it).
int set_all_led_status(int on)
{
    int sum = 0;
    for (int index : k_leds) {
        sum += iof_gpio_set_led_index_shared_timer(index, 1);
        sum += iof_gpio_set_start(index, 0);
    }
    for (int index : k_leds)
        sum += iof_gpio_set(index, on ? IOF_GPIO_LED_ON : IOF_GPIO_LED_OFF);
    return sum == 0 ? 1 : 0;
}

int check_Led(char **words)
{
    const char *state = words ? words[1] : nullptr;
    int ok;
    if (state && strcmp(state, "on") == 0) {
        VEK_LOG("light all led!");
        ok = set_all_led_status(1);
    } else if (state && strcmp(state, "off") == 0) {
        VEK_LOG("die off all led!");
        ok = set_all_led_status(0);
    } else {
        VEK_LOG("recive error commond[%s %s] from vek, commond should be [ledtest on/off]",
                words && words[0] ? words[0] : "", state ? state : "");
        return 1;
    }
    return ok == 1 ? 0 : 1;
}

int vekLedTest(int count, char **words) { return check_Led(words); }

int check_LED(char **words) { return 0; }
