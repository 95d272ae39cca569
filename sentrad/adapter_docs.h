// The documents the kernel portal adapter hands to the module, with their members in
// the module's order.  Each builder gives null when the document could not be built
// (nothing of it is kept).
#pragma once

#include "sentrad/adapter.h"
#include "sentrad/json.h"

// {"Type": [type], "<type>": []}; *entries is set to the entry array.
json_ptr new_white_doc(const char *type, cJSON **entries);
// {"Ip": ip, "Temp": temp}
json_ptr new_user_doc(const char *ip, bool temp);
// {"ExpireTime": online_time, "AgingTime": aging_time}
json_ptr new_timers_doc(int online_time, int aging_time);
// {"InterfaceAuthInfo": []}; *entries is set to the array.
json_ptr new_rd_doc(cJSON **entries);
// Appends {"RedirectPort", "Interface", "Ip", "Url"} made from `info` to `entries`;
// false (nothing appended) when the entry could not be built.
bool add_rd_entry(cJSON *entries, const portal_rd_info_t &info);
