/*
 * Turns a white-list host into IPv4 addresses by reading the hosts-style files afresh on each
 * call, with nothing cached, so an edited file counts from the next lookup. Matches from all the
 * files gather in one list.
 */
#include "devsim/portalmod/names.h"

#include <strings.h>

#include <algorithm>
#include <sstream>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "devsim/portalmod/entries.h"

namespace portalmod {

const char *const DNS_FILES[3] = {"/etc/hosts", "/etc/hosts.portal", "/etc/hosts.wan"};

namespace {

constexpr size_t HOSTS_FILE_MAX = 1024 * 1024;

void add_matches(const std::string &text, const std::string &host, std::vector<std::string> &out)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, name;
        if (!(words >> address))
            continue;
        std::string canonical = canonical_ipv4(address.c_str());
        // An address with no canonical form skips its line; the search of out drops repeats across
        // files too.
        while (!canonical.empty() && words >> name)
            if (strcasecmp(name.c_str(), host.c_str()) == 0 &&
                std::find(out.begin(), out.end(), canonical) == out.end())
                out.push_back(canonical);
    }
}

} // namespace

std::vector<std::string> resolve_host(const std::string &host)
{
    std::string literal = canonical_ipv4(host.c_str());
    if (!literal.empty())
        return {literal};
    std::vector<std::string> out;
    for (const char *file : DNS_FILES) {
        std::string text;
        // A file that fails to read adds nothing, and the next is still tried.
        if (host::read_file(dev_path(file), HOSTS_FILE_MAX, text))
            add_matches(text, host, out);
    }
    return out;
}

} // namespace portalmod
