// Platform log of sentrad (prod_debug and friends).
//
// Error lines (level PROD_DBG_ERROR and below) are always written; lines of a higher
// level only when get_dbg_level(module) is at least that level.  Lines go to standard
// error and to syslog.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PROD_DBG_OFF = 0,
    PROD_DBG_FUNC = 1,
    PROD_DBG_ERROR = 2,
    PROD_DBG_DEBUG = 3,
    PROD_DBG_INFO = 4,
    PROD_DBG_TRACE = 5,
};

void prod_debug(const char *function, int line, int level, const char *module, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// A log line made ahead of time for a signal handler, where prod_debug() is not safe (it
// takes locks and calls syslog).  prod_line_prepare() formats the error line that
// prod_debug(function, line, PROD_DBG_ERROR, module, format, ...) would write, cut to
// fit, and the datagram syslog() would send for it; prod_line_write() then writes the
// line to standard error with one write() and sends the datagram to the syslog socket
// with one sendto(), both async-signal-safe (the datagram carries no time stamp: the
// syslog daemon stamps it on arrival).
typedef struct {
    char text[256];
    size_t length;
    char syslog_text[256];
    size_t syslog_length;
} prod_line_t;
void prod_line_prepare(prod_line_t *out, const char *function, int line, const char *module, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void prod_line_write(const prod_line_t *line);

// Writes `title` and a hex and ASCII dump of `length` bytes at `data` (debug level of
// the module "hexdump").
void prod_hexdump(const char *title, const void *data, size_t length);

// The current level of a log module (0 when never set).  Levels can be changed while a
// daemon runs (see platform/host/log.cpp for how).
int get_dbg_level(const char *module);

// The name of the running program ("sentrad", "vek").
const char *get_self_pname(void);

#ifdef __cplusplus
}
#endif

// Shorthands used inside the daemons.
#define PROD_ERR(module, ...) prod_debug(__func__, __LINE__, PROD_DBG_ERROR, module, __VA_ARGS__)
#define PROD_DBG(module, ...)                                                   \
    do {                                                                        \
        if (get_dbg_level(module) > PROD_DBG_ERROR)                             \
            prod_debug(__func__, __LINE__, PROD_DBG_DEBUG, module, __VA_ARGS__); \
    } while (0)
