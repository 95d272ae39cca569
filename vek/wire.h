// Wire format of the factory channel, the same in both directions and shared by the agent
// and the factory-station client: one datagram is the AES-128-CBC encryption (channel key,
// zero IV, every datagram on its own) of one text padded with zero bytes to a multiple of
// 16.  A text whose length is a multiple of 16 travels without a terminating zero.
//
// Length limit: a text has at most VEK_TEXT_SIZE - 1 (2095) characters, so a datagram
// has at most VEK_TEXT_SIZE (2096) bytes.  A longer datagram, or a full 2096-byte one whose
// text holds no zero byte, is refused as over-long; it is never cut.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    VEK_TEXT_SIZE = 2096, // request and reply text buffers
    VEK_RECV_SIZE = 2112, // receive and cipher buffers
    VEK_PORT = 7329,
};

// Encrypts `text` (cut to VEK_TEXT_SIZE - 1 characters) into `out` (`out_size` bytes, at
// least VEK_TEXT_SIZE) and returns the datagram length, a multiple of 16; -1 when `out`
// is too small.
int vek_wire_seal(const char *text, uint8_t *out, size_t out_size);

// Decrypts a datagram of `length` bytes into `text` (VEK_TEXT_SIZE bytes; always
// terminated).  A partial last block is completed with zero bytes.  Returns 0, or -1 when
// the datagram is over-long (then `text` is empty).
int vek_wire_open(const uint8_t *data, int length, char *text);
