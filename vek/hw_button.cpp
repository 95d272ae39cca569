// Button checks: the reset button, and the two buttons that are not tested.
#include <unistd.h>

#include "vek/hardware.h"

volatile sig_atomic_t reset_button_pressed = 0;

int Get_ResetButton_Flag(void) { return reset_button_pressed; }

// The handler may cut a sleep short; the next look then finds the flag set.
int check_ResetButton(char **words)
{
    for (int look = 0; look < VEK_RESET_BUTTON_LOOKS; ++look) {
        if (Get_ResetButton_Flag())
            return 0;
        sleep(1);
    }
    return 1;
}

int check_WPSButton(char **words) { return 0; }

int check_WifiButton(char **words) { return 0; }
