// The kernel portal adapter: every call into the kernel portal module, and the "kmsg"
// thread that receives the module's off-line events.
//
// Control operations build one JSON document each, hand it to the kernel-module API
// library and log what the library refused; nothing is retried and nothing is returned:
// the tables stay the record, and the next full push brings the module back into line.
// They run on the bus thread only (or on the main thread before the bus loop), one at a
// time, and keep no state between calls.  Arrays and texts belong to the caller.
#pragma once

// One per-interface redirect entry.
typedef struct {
    int redirectPort;  // sent as "RedirectPort"
    char ifname[30];   // sent as "Interface"
    const char *ip;    // the portal's own address, sent as "Ip"; owned by the caller
    char url[64];      // sent as "Url"
} portal_rd_info_t;

// White lists: each push clears its own list in the module, then adds the `num` entries
// one by one (none when `num` is 0 or negative).
void kernel_upd_white_ip(const char *const *ips, int num);
void kernel_upd_white_mac(const char *const *macs, int num);
void kernel_upd_portal_white_url(const char *const *urls, int num);

// Users: authorise, withdraw, the temporary pass, and withdraw every one.  Authorising
// gives 0 when the module took the user, else -1.
int kernel_add_portal_user(const char *ip);
void kernel_del_portal_user(const char *ip);
void kernel_add_portal_user_temp(const char *ip);
void kernel_clr_portal_users(void);

// Portal interception and access-point authentication together: on when `enable` is
// non-zero.
void kernel_enable_portal(int enable);
// The module's two timers ("ExpireTime" and "AgingTime").
void kernel_set_portal_global_cfg(int online_time, int aging_time);
// Replaces every redirect entry with the `num` entries of `info`.
void kernel_set_portal_rd_cfg(const portal_rd_info_t *info, int num);

// The event channel.  kernel_wait_portal_msg is the body of the "kmsg" thread (started
// with a null argument, never returns): it receives off-line events and publishes the
// address of each on "portal.user.kick.mac" while "portal.enable" is set.  The socket is
// the thread's own; kernel_set_portal_reset_flag(1) (any thread) asks it to reopen the
// socket once its current receive fails or times out, as after a module reload.
void kernel_init_portal_sock(void);
void kernel_set_portal_reset_flag(int flag);
int get_reset_flag(void);
void *kernel_wait_portal_msg(void *arg);
