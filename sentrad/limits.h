// Per-user rate rules (TC module) and connection limits (CONNECT_LIMIT module).
#pragma once

// Asks for a rate rule for a client MAC address.  The first rule switches the device to
// per-MAC rate control ("qos.en" 1, "qos.auto.en" 0, "qos.mac" 1, committed).
void set_qos_by_mac(const char *mac, int up, int down);
void add_conn_limit(const char *ip, int limit);
void del_conn_limit(const char *ip);

// Bus handlers of "auth.update.speed" (MAC~up~down) and "auth.update.speed.all" (up~down).
void upd_speed(const char *type, void *data, unsigned int len);
void upd_all_speed(const char *type, void *data, unsigned int len);
