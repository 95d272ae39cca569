// The form a text from outside (a bus payload, a received command, a reply) takes in a
// log line of either daemon: one line of readable text that cannot forge another line or
// act on the terminal.
#pragma once

#include <stddef.h>

// Writes `text` into `out` (`size` bytes, always terminated) so that it is one line of
// readable text: printable ASCII and whole UTF-8 characters stay as they are; a backslash
// becomes "\\", line end, carriage return and tab "\n", "\r", "\t", and every other
// control byte, escape and byte that is not part of a valid UTF-8 character "\xNN".
// Cut, at a whole character, where `out` is full.  Returns `out`.
const char *log_text(const char *text, char *out, size_t size);
