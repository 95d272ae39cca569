// Platform utilities shared by both daemons.
//
// Clocks: get_sys_uptime() and the date texts follow the host's clocks shifted by the
// offsets a test sets (platform/host/clock.cpp), so hour- and day-long rules are tested
// in milliseconds.  Allocated results are released by the caller with free().
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Single-instance lock named `name`: non-zero when this process took it (held until the
// process ends), 0 when another process holds it.
int ipc_lock_nowait(const char *name);
int system_init_core_dump(void);

int64_t get_sys_uptime(void);          // whole seconds since boot
const char *get_date_str(void);        // "%04d-%02d-%02d", this thread's buffer
const char *get_datetime_str(void);    // "%04d-%02d-%02d %02d:%02d:%02d", this thread's buffer

char *str_to_lower(char *text);        // in place; returns text
char *str_to_upper(char *text);        // in place; returns text
char *str_replace(const char *text, const char *placeholder, const char *value); // every occurrence
char *url_encode(const char *text);    // RFC 3986 unreserved characters kept, the rest %XX
char *encode_chinese(const char *charset, const char *utf8_text);
// Decodes pairs of hex digits into characters; at most `size` bytes written, terminated.
int hex_to_str(const char *hex, char *out, size_t size);

// MAC addresses: "aa:bb:cc:dd:ee:ff" in any letter case, also with "-" separators.
int mac_str_to_bin(const char *text, unsigned char mac[6]);       // non-zero when valid
char *mac_bin_to_str(const unsigned char mac[6], char *text, size_t size); // "AA:BB:..."
// Adds one to the address taken as a number ending at byte `index` (carries leftwards).
void ifaddrs_mac_increase(unsigned char mac[6], int index);
// IPv4 address of an interface in network byte order, 0 when it has none.
uint32_t ifaddrs_get_interface_addr(const char *ifname);

// Starts a detached thread; negative on failure (errno set).
int start_thread(void *(*body)(void *), void *arg);
int set_thread_name(const char *format, ...) __attribute__((format(printf, 1, 2)));

// In-process queues, numbered as on the device: the ids from MQ_BEGIN to MQ_ID_NUM - 1
// are queues, any other id is refused.  mq_put copies `length` bytes; mq_get takes the
// oldest entry into `buffer` (cut to `size` bytes) and returns non-zero when an entry was
// taken, 0 when none was (after waiting up to a second when `wait`).
enum {
    MQ_BEGIN = 35072,
    MQ_PORTAL_SEND_SMS = 35073,
    MQ_PORTAL_SEND_EMAIL = 35074,
    MQ_ID_NUM = 35075,
};
int mq_put(int id, const void *data, size_t length, int wait);
int mq_get(int id, void *buffer, size_t size, int wait);

// Formats a command line (bounded, 1024 bytes) and runs it through /bin/sh.
int doSystemCmd(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes the formatted text into the device file `path`, replacing what it held and
// making it when missing (mode 0, the only mode of the device's call; any other is
// refused).  0, or -1.
int do_file_cmd(const char *path, int mode, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Reads a whole device file into a new buffer (terminated; `length` excludes the NUL).
int get_file_content(const char *path, char **content, size_t *length);

// Makes the device's DNS answer `name` with `address`, or withdraws that answer.
int add_dns_redirect_rule(const char *name, const char *address);
int del_dns_redirect_rule(const char *name);

#ifdef __cplusplus
}
#endif
