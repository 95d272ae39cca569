// Texts read from bus payloads: the address checks every IP and MAC address passes before
// it is stored or sent on, and the form a payload text takes in a log line.
#pragma once

#include <stddef.h>

// True for a dotted IPv4 address of four decimal numbers 0 to 255 ("192.168.0.17").
bool ip_text_valid(const char *text);

// True for a MAC address text mac_str_to_bin() takes: six pairs of hexadecimal digits
// separated by ':' (or all by '-'), either letter case.
bool mac_text_valid(const char *text);

// Writes `text` into `out` (`size` bytes, always terminated) so that it is one line of
// readable text: printable ASCII and whole UTF-8 characters stay as they are; a backslash
// becomes "\\", line end, carriage return and tab "\n", "\r", "\t", and every other
// control byte, escape and byte that is not part of a valid UTF-8 character "\xNN".
// Cut, at a whole character, where `out` is full.  Returns `out`.
const char *log_text(const char *text, char *out, size_t size);
