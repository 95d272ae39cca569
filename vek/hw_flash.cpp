// Flash check: the configuration partition is mounted.
#include "platform/iof.h"
#include "vek/hardware.h"

int check_NandFlash_mounted(char **words) { return prod_check_mount_exist("/cfg") ? 0 : -2; }
