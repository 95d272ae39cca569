// The factory test agent: command channel, word splitter and command dispatcher.
//
// A command is a word array of at most VEK_MAX_WORDS text pointers (the remaining entries
// null) with its word count.  Every operation returns an int result that the channel
// answers: 0 with "success", -1 with "success:" and the reply text, any other value with
// "error:" and the reply text.  The reply buffer belongs to the channel: VEK_TEXT_SIZE
// bytes, cleared before each command.  Everything runs on the agent's single thread.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include "vek/wire.h"

enum { VEK_MAX_WORDS = 32 };

// One operation of a keyword table.
typedef int (*vek_command_t)(int count, char **words, char *reply, int reply_size);

// Dispatcher (dispatch.cpp).
int vekProcess(int count, char **words, char *reply, int reply_size);
int vekVorlaMfg(int count, char **words, char *reply, int reply_size);
// Information report (report.cpp): writes the report into `reply` and returns -1.
int check_htmlVersionInfo(char **words, char *reply, int reply_size);

// Channel (channel.cpp).
// Splits `text` in place at blanks into at most VEK_MAX_WORDS words; returns the count
// (0 for an unmatched double quote).
int getArgv(char *text, char **words);
// The words of a received text: {"qca", whole text} with count 2 for a text that begins
// with "qca" (the radio test tool takes it unchanged), else getArgv().  `words` is
// cleared first.
int vek_split_command(char *text, char **words);
// Formats a reply (at most VEK_TEXT_SIZE - 1 characters), logs it and sends it encrypted.
void vek_encrypt_and_send(int sock, const struct sockaddr_in *to, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Drops every CR LF pair and every LF from the first `size` characters of `text`
// (size at most VEK_TEXT_SIZE); the result is cut to size - 1 characters.
void vekDelNewLineChars(char *text, int size);
// The start-up and receive loop of the agent's main(), which they log for: `func` is
// the name their lines show (main's __func__).
//
// Answers one received datagram of `length` bytes (the real length, also above the
// read limit): decrypt, log, split, dispatch, and send exactly one answer to `from`.
void vek_serve_datagram(const char *func, int sock, const uint8_t *data, ssize_t length,
                        const struct sockaddr_in *from);
// The UDP socket bound to "lan.ip" port VEK_PORT, or -1 (logged).
int vek_open_channel(const char *func);
// Receives and answers datagrams for good.
[[noreturn]] void vek_receive_loop(const char *func, int sock);
