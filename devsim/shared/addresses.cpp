/*
 * Checks address texts: an IPv4 address is parsed and printed anew, a MAC is checked in place.
 */
#include "devsim/shared/addresses.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>

namespace devsim {

std::string canonical_ipv4(const char *text)
{
    struct in_addr addr;
    char out[INET_ADDRSTRLEN];
    if (!text || strlen(text) > 15 || inet_pton(AF_INET, text, &addr) != 1 ||
        !inet_ntop(AF_INET, &addr, out, sizeof out))
        return std::string();
    return out;
}

bool valid_mac(const char *text)
{
    if (!text || strlen(text) != 17)
        return false;
    // Colons belong at indexes 2, 5, 8, 11 and 14; the cast keeps isxdigit defined for bytes above
    // 127.
    for (size_t i = 0; i < 17; i++) {
        bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !isxdigit((unsigned char)text[i]))
            return false;
    }
    return true;
}

} // namespace devsim
