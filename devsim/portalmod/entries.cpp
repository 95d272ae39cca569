#include "devsim/portalmod/entries.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace portalmod {

std::string canonical_mac(const char *text)
{
    if (!text || strlen(text) != 17 || (text[2] != ':' && text[2] != '-'))
        return "";
    std::string mac(text);
    for (size_t i = 0; i < mac.size(); i++) {
        bool separator = i % 3 == 2;
        if (separator ? mac[i] != text[2] : !isxdigit((unsigned char)mac[i]))
            return "";
        mac[i] = separator ? ':' : (char)toupper((unsigned char)mac[i]);
    }
    return mac;
}

bool valid_ifname(const char *text)
{
    size_t len = text ? strlen(text) : 0;
    if (len == 0 || len > IFNAME_MAX)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (!isalnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    }
    return true;
}

bool valid_url_entry(const char *text)
{
    size_t len = text ? strlen(text) : 0;
    if (len == 0 || len > TEXT_MAX)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!isgraph((unsigned char)text[i]))
            return false;
    return true;
}

std::string url_host(const std::string &entry)
{
    std::string rest = entry;
    size_t scheme_end = rest.find("://");
    if (scheme_end != std::string::npos) {
        std::string scheme = rest.substr(0, scheme_end);
        if (scheme != "http" && scheme != "https")
            return std::string();
        rest = rest.substr(scheme_end + 3);
    }
    std::string host = rest.substr(0, rest.find_first_of(":/?#"));
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' || host.back() == '.' ||
        host.back() == '-')
        return std::string();
    for (char c : host)
        if (!isalnum((unsigned char)c) && c != '-' && c != '.')
            return std::string();
    for (char &c : host)
        c = (char)tolower((unsigned char)c);
    return host;
}

} // namespace portalmod
