// Texts read from bus payloads: the address checks every IP and MAC address passes before
// it is stored or sent on, and (common/log_text.h) the form a payload text takes in a
// log line.
#pragma once

#include <stddef.h>

#include "common/log_text.h"

// True for a dotted IPv4 address of four decimal numbers 0 to 255 ("192.168.0.17").
bool ip_text_valid(const char *text);

// True for a MAC address text mac_str_to_bin() takes: six pairs of hexadecimal digits
// separated by ':' (or all by '-'), either letter case.
bool mac_text_valid(const char *text);
