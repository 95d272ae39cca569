// What the portal module accepts from a document, in the one form it keeps and hands to
// nftables: every value that reaches a rule or a set is one of these canonical texts,
// rebuilt from its parsed value, so no document can change what a command says.
#pragma once

#include <stddef.h>

#include <string>

#include "devsim/shared/addresses.h"

namespace portalmod {

using devsim::canonical_ipv4;
using devsim::valid_mac;

constexpr size_t TEXT_MAX = 255;  // a URL white-list entry
constexpr size_t IFNAME_MAX = 15; // a Linux interface name

// A MAC address of six pairs of hexadecimal digits separated by ':' (or all by '-'), as
// "XX:XX:XX:XX:XX:XX" in upper case; "" for anything else.
std::string canonical_mac(const char *text);
// An interface name: 1 to 15 letters, digits, '.', '-' or '_'.
bool valid_ifname(const char *text);
// A URL white-list entry: 1 to 255 printable characters without blanks.
bool valid_url_entry(const char *text);

// The host of a URL white-list entry.  An entry is an IPv4 address or a host name,
// optionally with "http://" or "https://" before it and a port (":8080") or a path
// ("/index.html") after it: "example.org", "https://example.org:8443/login",
// "203.0.113.7".  "" when the entry names no host (letters, digits, '-', '.').
std::string url_host(const std::string &entry);

} // namespace portalmod
