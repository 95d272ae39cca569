#include "tables/readers.h"

#include <limits.h>
#include <stdlib.h>

#include <tuple>

#include "platform/cfg.h"
#include "platform/util.h"
#include "tables/account.h"

namespace {

struct date_t {
    int year = 0, month = 0, day = 0;
    bool operator<(const date_t &other) const
    {
        return std::tie(year, month, day) < std::tie(other.year, other.month, other.day);
    }
};

// One optionally signed decimal number, as "%d" reads it, clamped to the range of int.
bool read_number(const char *&p, int &out)
{
    char *end = nullptr;
    long long value = strtoll(p, &end, 10);
    if (end == p)
        return false;
    out = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : (int)value;
    p = end;
    return true;
}

// A date written year-month-day, read as "%d-%d-%d" reads it: a field that is missing
// stays 0, and so does every field after it.  The fields are compared as numbers, so a
// year of five digits still lies after this year.
date_t read_date(const char *text)
{
    date_t date;
    const char *p = text ? text : "";
    if (read_number(p, date.year) && *p == '-' && read_number(++p, date.month) && *p == '-')
        read_number(++p, date.day);
    return date;
}

// "period" is a whole number of hours as atoi reads it (0 when unparsable).
int64_t period_seconds(const char *period)
{
    int hours = 0;
    const char *p = period ? period : "";
    read_number(p, hours);
    return (int64_t)hours * 3600;
}

} // namespace

int64_t auth_acct_period_seconds(const char *period) { return period_seconds(period); }

int auth_acct_is_expired(const db_val_t *values)
{
    if (!values)
        return 0;
    switch (values[AUTH_ACCT_COL_PERIOD_TYPE].i) {
    case AUTH_ACCT_PERIOD_TYPE_EXPIRY:
        return read_date(values[AUTH_ACCT_COL_PERIOD].s) < read_date(get_date_str()) ? 1 : 0;
    case AUTH_ACCT_PERIOD_TYPE_PERIOD:
        return values[AUTH_ACCT_COL_USED_TIME].i >= period_seconds(values[AUTH_ACCT_COL_PERIOD].s) ? 1 : 0;
    default:
        return 0;
    }
}

int pppoes_is_enabled(void)
{
    char info[1024] = {0};
    GetValue("pppoeserver.info", info);
    return info[0] == '1' ? 1 : 0;
}

int get_sms_provider(void)
{
    int provider = prod_cfm_get_int_val("portal.sms.provider");
    return provider < SMS_PROVIDER_JXT || provider > SMS_PROVIDER_MAX ? SMS_PROVIDER_JXT : provider;
}

const char *get_portal_rd_url(void)
{
    switch (prod_cfm_get_int_val("ad.type")) {
    case PORTAL_AD_PUSH_TYPE_LOCAL:
        return "authManage/web_show.html";
    case PORTAL_AD_PUSH_TYPE_CLOUD:
        return "cloud_web/index.html";
    case PORTAL_AD_PUSH_TYPE_ZELNET:
        return "zelnet/portal_zelnet.html";
    default:
        return "";
    }
}
