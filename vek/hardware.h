// Hardware checks of the factory agent: USB storage read rate, LEDs, buttons, Ethernet
// ports and the flash configuration partition, and the reset button's start-up.
//
// Results follow the dispatcher's rule (vek.h): 0 "success", -1 "success:" with the
// reply text, anything else "error:".  Everything runs on the agent's single thread but
// the reset-button handler, which may interrupt it at any point.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// ---- Reset button (hw_button.cpp, reset_button.cpp) ----

// Set to 1 by the reset-button handler at the first press; nothing clears it.
extern volatile sig_atomic_t reset_button_pressed;
int Get_ResetButton_Flag(void);
// Waits up to 8 seconds for a press: 0 when the button was (or had been) pressed, else 1.
int check_ResetButton(char **words);
// These test nothing and return 0.
int check_WPSButton(char **words);
int check_WifiButton(char **words);

enum {
    VEK_RESET_BUTTON_ITEM = 32, // the reset button's item of the IO driver
    VEK_RESET_BUTTON_LOOKS = 8, // one look a second
};

// Runs the GPIO set-up script once and deletes it.
void run_gpio_conf(void);
// Arms the reset button: the IO driver signals this process with SIGUSR1 when pressed.
void init_reset_button(void);
void reset_btn_handler(int sig);

// The real location of a device path for a shell command line (hw_shell.cpp): 0, or -1
// when it does not fit or holds a character the shell would interpret.
int vek_shell_device_path(const char *device_path, char *out, size_t size);

// ---- LEDs (hw_led.cpp) ----

// All LEDs on (non-zero) or off; 1 when every driver call succeeded, else 0.
// Async-signal-safe.
int set_all_led_status(int on);
// "ledtest on" / "ledtest off": 0 when every LED call succeeded, else 1.
int check_Led(char **words);
int vekLedTest(int count, char **words);
// Tests nothing and returns 0.
int check_LED(char **words);

// ---- Ethernet ports (hw_port.cpp) ----

// "10M", "100M", "1000M", or "" for an unknown speed code.
const char *port_speed_text(int code);
// Writes the port report into `reply` (VEK_TEXT_SIZE bytes) and returns -1.
int check_LanWanInfo(char *reply);

// ---- Flash partition (hw_flash.cpp) ----

// 0 when "/cfg" is mounted, else -2.
int check_NandFlash_mounted(char **words);

// ---- USB storage (hw_usb.cpp) ----

enum {
    VEK_USB_WAIT_SECONDS = 5, // how long the test waits for a USB device
    VEK_USB_NAME_SIZE = 2096,
    VEK_USB_PATH_SIZE = 512,
    VEK_USB_FIELD_SIZE = 256,
};

// The read-rate test of the file named by the fourth word: 0 when it ran to the end,
// else 1 (also for a missing or unsafe file name).
int set_usb(char **words);
int set_usb_3(char **words, char *reply);
// The size of the file or folder at the device path, 1 for an empty one, 0 when there
// is none (or it is neither a regular file nor a folder).  Sizes above INT32_MAX give
// INT32_MAX.
int checkFileExist(const char *path);
// The identifiers of the first USB device found: 1, or 0 when there is none.
int getUsbID(int *vendor, int *product);
// The read-rate test of the file `name` on the USB storage device; 1 when it ran to the
// end, with the rate written as decimal text into `rate_text`; else 0.
int readUsb(const char *name, char *rate_text, size_t rate_size);
// True when `name` is a file name that stays inside the mount point it is joined to:
// not empty, not starting with "/", no ".." component.
bool vek_usb_name_is_safe(const char *name);
// The read rate in bytes per microsecond (megabytes per second, truncated) of `size`
// bytes read in `elapsed_us` microseconds; an elapsed time below 1 counts as 1.
int32_t vek_usb_rate(int32_t size, int32_t elapsed_us);
