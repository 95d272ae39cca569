// Login requests ("auth.request.auth").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/db.h"
#include "tables/auth_info.h"

void req_auth(const char *type, void *data, unsigned int len);
// Returns 0 when a required field is empty or too long, or an address is invalid.
int parse_auth_info(const char *string, auth_info_t *info);
// On success info->acct points into acct_list; do not free it.
int check_password(auth_info_t *info);
int check_acct_pwd(auth_info_t *info);
int acct_reaches_online_limit(const db_row_t *row);
int user_is_online(const char *ip);
void guess_ifname_by_ip(uint32_t ip, char *ifname, size_t size);
