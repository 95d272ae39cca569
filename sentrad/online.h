// The on-line users: log-on and log-off reports, kicks, time charging and expiry.
//
// Everything here runs on the bus thread.
#pragma once

#include <stdint.h>

#include "platform/db.h"

// A log-on or log-off report of another service, read: "type~user name~IP~MAC" on
// "auth.user.online", "type~user name~MAC~IP" on "auth.user.offline".
struct online_report_t {
    char type[16];
    char username[33];
    char ip[16];
    char mac[18];
    bool usable; // all four read whole, and both addresses are addresses
};
// Reads a log-on report: the number of fields read (as sscanf counts them, -1 for an
// empty text; 3 when the MAC address was cut).
int read_online_report(const char *text, online_report_t *report);
// Reads a log-off report: true when its four fields were read whole (a user name of at
// most 31 characters) and its IP is an address.
bool read_offline_report(const char *text, online_report_t *report);

// Bus handlers.
void user_online(const char *type, void *data, unsigned int len);
void user_offline(const char *type, void *data, unsigned int len);
void kick_by_intf(const char *type, void *data, unsigned int len);
void kick_by_type(const char *type, void *data, unsigned int len);
// `data` points to a 4-byte account id in the device's byte order; also called with a
// null topic.
void kick_by_acct_id(const char *type, void *data, unsigned int len);
void upd_online_users(const char *type, void *data, unsigned int len);

// Removes one on-line user: connection limit, kernel entry (but for PPPoE users), row.
// The caller replicates.
void kick_online_user(const db_row_t *row);
// Removes the earlier logins of a user name (kernel entries and rows only).
void kick_by_username(const char *name);
// Run by the 60-second timer: charge on-line time, then drop users of expired accounts.
// The expiry scan is gated like the timer, on the uptime `now` of the timer run, so that
// the charging taking it into the next second cannot make it skip the next minute.
void upd_used_time(void);
void kick_expired_accts(int64_t now);
// Charges the users of an account from now on: their "last check" becomes the uptime
// (this node's own stamp, not replicated).
void restart_charging(int32_t acct_id);
// Reads the account id of an "auth.update.account" or "auth.user.kick.id" payload (a
// 4-byte integer in the device's byte order); 0 when the payload is shorter.
int payload_acct_id(const void *data, unsigned int len, int32_t *id);
// Hands "auth-online" to the mesh ("mesh.sync.table") and sends "auth.update.online.users".
void replicate_online_table(void);
