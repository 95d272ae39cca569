// The agent's console log: lines on standard output, each flushed at once.
//
//   ordinary:     "\e[1;40;<fg>m[VEK] %04d %-20.20s: <message>\n\e[0m"
//   time-stamped: "\e[0m[MM-DD hh:mm:ss] \e[0m\e[1;40;<fg>m%04d %-20.20s: <message>\n\e[0m"
//
// with the source line of the log call and the name of the logging function.  Every
// message goes through log_text() (common/log_text.h; line feeds that end it stay) and
// then vek_mask_secrets(), so no line shows the Wi-Fi passphrase, the mesh key or the
// WPS PIN, and no text from outside (a command, a reply) can start a line of its own.
#pragma once

#include <stddef.h>

enum {
    VEK_COLOR_NORMAL = 36,
    VEK_COLOR_ERROR = 31,
    VEK_COLOR_YELLOW = 33,
    VEK_COLOR_WHITE = 37,
};

// What replaces a secret value in a log line.
#define VEK_SECRET_MASK "******"

void vek_log(int color, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void vek_log_time(int color, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The forms for a signal handler, async-signal-safe: no stdio, no allocation, one
// write(2) to standard output.  The message (`text` followed by `tail`, which may be
// null) is written as it is, without format or masking, so it must hold no secret.
// vek_log_safe writes the ordinary line; vek_print_safe the same without colour:
// "[VEK] %04d %-20.20s: <message>\n".
void vek_log_safe(int color, int line, const char *function, const char *text, const char *tail);
void vek_print_safe(int line, const char *function, const char *text, const char *tail);

// Copies `text` into `out` (at most `size` bytes, always terminated) with the value of
// every secret key replaced by VEK_SECRET_MASK.  The secret keys are "WPA_PW", "MeshPW",
// "PIN" and "wlan0.0_bss_wpapsk_key", matched as whole names ignoring case.  The value
// is the next word whole, as the command's word splitter makes it ("WPA_PW a;b]c",
// 'WPA_PW "a b"': up to a blank outside double quotes), or what follows "=" or ":"
// ("WPA_PW=secret;", "[WPA_PW]=[secret]", "wlan0.0_bss_wpapsk_key = secret",
// "MeshPW : secret") up to the next ";" outside double quotes, or a value hidden with
// vek_log_hide_value() whole.  Either way it ends at the line's end or the "]" that
// closes the line.
void vek_mask_secrets(const char *text, char *out, size_t size);

// Masks `value` whole where it follows the secret key `key` and "=" in a log line, also
// when it holds ";" (a passphrase may): for an operation that puts secrets into its reply
// (the information report's "PIN=", "WPA_PW=", "MeshPW=").  Empty values and other keys
// are ignored.  Kept until vek_log_forget_values(), which the channel calls once it has
// answered a command.
void vek_log_hide_value(const char *key, const char *value);
void vek_log_forget_values(void);

// Non-zero when `name` is one of the secret keys above (ignoring case): a log line that
// shows a value of that key shows VEK_SECRET_MASK instead.
int vek_is_secret_key(const char *name);

// A line names the function it is logged for: the function itself, or, for a helper
// that logs on behalf of its caller, the caller's name handed down as `func` (the _AS
// forms).
#define VEK_LOG(...) vek_log(VEK_COLOR_NORMAL, __LINE__, __func__, __VA_ARGS__)
#define VEK_ERR(...) vek_log(VEK_COLOR_ERROR, __LINE__, __func__, __VA_ARGS__)
#define VEK_LOG_COLOR(color, ...) vek_log(color, __LINE__, __func__, __VA_ARGS__)
#define VEK_LOG_TIME(color, ...) vek_log_time(color, __LINE__, __func__, __VA_ARGS__)
#define VEK_LOG_SAFE(color, text) vek_log_safe(color, __LINE__, __func__, text, nullptr)
#define VEK_LOG_AS(func, ...) vek_log(VEK_COLOR_NORMAL, __LINE__, func, __VA_ARGS__)
#define VEK_ERR_AS(func, ...) vek_log(VEK_COLOR_ERROR, __LINE__, func, __VA_ARGS__)
#define VEK_LOG_TIME_AS(func, color, ...) vek_log_time(color, __LINE__, func, __VA_ARGS__)
