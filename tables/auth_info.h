// One parsed authentication request and the results sent back for it.
#pragma once

#include <stdint.h>

#include "platform/db.h"

// The result of an authentication request, sent to the web server as a number.
typedef enum {
    AUTH_RES_OK = 0,
    AUTH_RES_TIEOUT = 1,
    AUTH_RES_INTERNEL = 2,        // internal failure
    AUTH_RES_PWD_ERR = 3,         // wrong user name or password, or an unparsable request
    AUTH_RES_EXPIRED = 4,
    AUTH_RES_REACH_OL_LIMIT = 5,
    AUTH_RES_ONLINE = 6,          // the address is already on line
    AUTH_RES_VERIFY_CODE_ERR = 7, // wrong SMS code
    AUTH_RES_NUM = 8,
} auth_res_type_t;

// Sizes include the terminating NUL.
typedef struct {
    char type[15];
    char username[33];
    char password[33];
    unsigned char mac_bin[6];
    char mac_str[18];
    char ip_str[16];
    uint32_t ip_bin; // host byte order
    char extra_info[100];
    const db_row_t *acct; // the matching row of the account list, or null; not owned
} auth_info_t;
