// Kernel-module API library of the portal module ("/lib/modules/portal.ko").
//
// Every call returns 0 on success and non-zero (with errno set) on failure; a call made
// while the module is not loaded fails.  Document arguments are cJSON objects that the
// library only reads; the caller builds and releases them.
//
// Threads: the control calls share one connection to the module, one call at a time
// under a lock, so they may be made from any thread, also while another thread is
// blocked in km_portal_user_rcv_msg() on its own event socket.
#pragma once

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

// White lists.  `document`: {"Type": ["Ip" | "Mac" | "Url"], "<Type>": [entries]}.
// The clear takes the document with an empty entry array and empties that one list; the
// add takes it with exactly one entry and adds that entry to the list.
int km_portal_clear_white_list(const cJSON *document);
int km_portal_add_white_list(const cJSON *document);

// Authorised users.  `document`: {"Ip": "<IPv4 address>", "Temp": true | false}; "Temp"
// true marks a temporary pass.  The delete reads "Ip" only.
int km_portal_add_auth_user(const cJSON *document);
int km_portal_del_auth_user(const cJSON *document);
int km_portal_clear_auth_user(void);

// Portal interception and the access-point authentication, on and off.
int km_portal_enable(void);
int km_portal_disable(void);
int km_portal_accesspoint_auth_enable(void);
int km_portal_accesspoint_auth_disable(void);

// Timers.  `document`: {"ExpireTime": n, "AgingTime": n}; each call takes its own member.
int km_portal_set_expire_time(const cJSON *document);
int km_portal_set_aging_time(const cJSON *document);

// Redirect entries.  `document`: {"InterfaceAuthInfo": [{"RedirectPort": n,
// "Interface": text, "Ip": text, "Url": text}]} with exactly one entry.
int km_portal_clear_interface_auth_info(void);
int km_portal_add_interface_auth_info(const cJSON *document);

// Event channel.  km_portal_user_rcv_msg_init() opens a socket on which the module
// reports clients gone off line: a descriptor (0 or more), or a negative value with
// errno set.  The socket is an ordinary descriptor: SO_RCVTIMEO on it bounds a receive.
int km_portal_user_rcv_msg_init(void);
// Blocks until an event arrives on `sock`, adds its members ("Ip": the client's address,
// and others) to the empty object `document` and returns 0.  Non-zero with errno set on
// failure: EAGAIN when the socket's receive timeout passed, EBADF for a bad descriptor,
// ECONNRESET once the module that opened the socket was removed.
int km_portal_user_rcv_msg(int sock, cJSON *document);
// Closes a socket opened by km_portal_user_rcv_msg_init().
int km_netlink_user_socket_deinit(int sock);

#ifdef __cplusplus
}
#endif
