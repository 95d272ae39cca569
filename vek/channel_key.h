// The factory channel key: 16 bytes, the AES-128 key of both directions, shared by the
// agent and the factory-station client.
//
// The key is a setting: the key file (device path "/etc/vek.key", on a PC under the
// device root) holds the 16 key bytes, optionally followed by one line end.  Without a
// key file the built-in default "Qm7rWx2Lp9Kz4Nc8" is used.  The file may be a symbolic
// link; what it leads to must be a regular file, of any owner, that group and others may
// not use (mode 600).  A key file that fails these checks,
// that does not hold exactly 16 bytes, or whose key ends in a line end (15 characters and
// a line end) is refused.  The key is never logged or printed.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { VEK_KEY_SIZE = 16 };

// Device path of the key file.
#define VEK_KEY_FILE "/etc/vek.key"

// The key in use: the default until vek_channel_key_load() loaded another.
const uint8_t *vek_channel_key(void);

// Loads the key from the file at `path` (a real path, already mapped).  Returns 1 when
// the key came from the file, 0 when there is no such file (the default stays in use),
// -1 when the file was refused: the key in use is unchanged and `why` (at most
// `why_size` bytes) says why.
int vek_channel_key_load(const char *path, char *why, size_t why_size);

// Puts the default key back in use (tests).
void vek_channel_key_reset(void);
