// The requests the rate-control (TC) and connection-limit (CONNECT_LIMIT) modules take
// from the bus, parsed apart from any I/O.
//
//   "api.tc"             "op=4,string_info=<MAC>~<up>~<down>"   a rate rule for a MAC
//   "api.connect_limit"  "op=10,string_info=<IP>~<limit>"       a connection limit
//                        "op=11,string_info=<IP>"               its removal
//                        "op=12"                                every limit removed
//
// Units: rates in kbit/s, 0 unlimited, a negative rate leaves that direction as the
// MAC's rule has it (unlimited when it has none); a limit in connections, 0 none.
// A payload is text: it may end with its NUL, nothing may follow it; no blanks, signs
// only before a rate; MAC as six colon-separated pairs of hexadecimal digits (either
// case, kept in upper case), IPv4 in dotted decimal.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace netctrl {

constexpr int RATE_MAX_KBIT = 10000000; // 10 Gbit/s
constexpr int CONN_LIMIT_MAX = 65535;
constexpr size_t PAYLOAD_MAX = 1023; // what a sender's 1024-byte buffer holds

enum class request_kind { rate, conn_add, conn_del, conn_clear };

struct request {
    request_kind kind = request_kind::rate;
    std::string mac; // rate: upper case, "02:6E:00:00:00:64"
    std::string ip;  // conn_add, conn_del: dotted decimal
    int up = 0, down = 0;
    int limit = 0;
};

enum class module_topic { tc, connect_limit };

// The request of `payload` (len bytes) for the module of `topic`; false with the reason
// in `why` when it is not one this module takes.
bool parse_request(module_topic topic, const char *payload, size_t len, request &out, std::string &why);

} // namespace netctrl
