// Names of the URL white list, looked up the way the device's DNS answers them: an IPv4
// address stands for itself; a host name is looked up in the device's hosts-style files
// (DNS_FILES, under the device root), which the device's DNS server serves.  No query
// leaves the device.
#pragma once

#include <string>
#include <vector>

namespace portalmod {

// The files, in the order they are read.
extern const char *const DNS_FILES[3];

// The IPv4 addresses of `host` (canonical texts, without repeats); empty when it has none.
std::vector<std::string> resolve_host(const std::string &host);

} // namespace portalmod
