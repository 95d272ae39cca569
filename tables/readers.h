// Readings of the configuration and of account rows that several parts of sentrad share,
// and the value families of the portal settings.
#pragma once

#include <stdint.h>

#include "platform/db.h"

// SMS gateway ("portal.sms.provider").
enum {
    SMS_PROVIDER_JXT = 1,
    SMS_PROVIDER_NEXMO = 2,
    SMS_PROVIDER_CUSTOM = 3,
    SMS_PROVIDER_MAX = 4,
};

// Advertisement push type ("ad.type").
enum {
    PORTAL_AD_PUSH_OFF = 0,
    PORTAL_AD_PUSH_TYPE_LOCAL = 1,
    PORTAL_AD_PUSH_TYPE_CLOUD = 2,
    PORTAL_AD_PUSH_TYPE_ZELNET = 3,
    PORTAL_AD_PUSH_TYPE_MAX = 4,
};

typedef enum {
    PORTAL_DEFAULT_AUTH = 0,
    PORTAL_WEIXIN_AUTH = 1,
    PORTAL_WEB_AUTH = 2,
    PORTAL_ZELNET_AUTH = 3,
    PORTAL_LOCAL_AUTH = 4,
} portal_type_t;

typedef enum {
    WEB_AUTH_TYPE_MIN = 0,
    WEB_AUTH_TYPE_PASSWORD = 1,
    WEB_AUTH_TYPE_NO_PASSWORD = 2,
    WEB_AUTH_TYPE_SMS = 3,
    WEB_AUTH_TYPE_EMAIL = 4,
    WEB_AUTH_TYPE_MAX = 5,
} web_auth_type_t;

// 1 when the account whose values (in "auth-account" column order) are given has run
// out: its expiry date lies before today, or its used time has reached its hours.  A null
// array gives 0.
int auth_acct_is_expired(const db_val_t *values);
// The on-line time an account of period type "period" buys: its "period" hours, as
// seconds (0 when unparsable).
int64_t auth_acct_period_seconds(const char *period);

// 1 when the device's PPPoE server is on ("pppoeserver.info" begins with "1").
int pppoes_is_enabled(void);

// The configured SMS gateway, SMS_PROVIDER_JXT for anything outside 1 to 4.
int get_sms_provider(void);

// The page path of the current advertisement push type ("" when none); a constant text.
const char *get_portal_rd_url(void);
