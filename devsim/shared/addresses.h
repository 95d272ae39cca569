// The address forms the stand-ins take from their requests, each in the one form they
// keep and hand to nftables: a value that reaches a rule or a set is rebuilt from its
// parsed value or checked character by character, so no request can change what a
// command says.
#pragma once

#include <string>

namespace devsim {

// An IPv4 address in dotted form (at most 15 characters): its canonical text, or "".
std::string canonical_ipv4(const char *text);
// A MAC address "XX:XX:XX:XX:XX:XX" (hexadecimal digits of either case).
bool valid_mac(const char *text);

} // namespace devsim
