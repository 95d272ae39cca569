// Account changes, the white lists and the host records.
#pragma once

// Bus handlers; auth_reset_accounts and auth_upd_white are also called with a null topic.
void upd_account(const char *type, void *data, unsigned int len);
void del_account(const char *type, void *data, unsigned int len);
void auth_reset_accounts(const char *type, void *data, unsigned int len);
void auth_upd_white(const char *type, void *data, unsigned int len);
void upd_hostname(const char *type, void *data, unsigned int len);
void upd_userip(const char *type, void *data, unsigned int len);
// Rebuilds "auth-host-mac" from the device's client list (start-up).
void reset_hostmacs(void);
