// Device paths in the shell command lines of the hardware checks.
#include <string.h>

#include "platform/devroot.h"
#include "vek/hardware.h"

// On the device the path is the path itself; on a PC it lies under the device root,
// which must not change what the command line does.
int vek_shell_device_path(const char *device_path, char *out, size_t size)
{
    static const char k_plain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,=@%:";
    if (dev_path_into(device_path, out, size) != 0)
        return -1;
    if (out[strspn(out, k_plain)] != '\0') {
        out[0] = '\0';
        return -1;
    }
    return 0;
}
