/*
 * Validates address texts by trial parsing and discards the binary result.
 */
#include "sentrad/payload_text.h"

#include <arpa/inet.h>
#include <string.h>

#include "platform/util.h"

bool ip_text_valid(const char *text)
{
    struct in_addr parsed;
    // Null must be ruled out first, as strlen() would dereference it.
    return text && strlen(text) <= 15 && inet_pton(AF_INET, text, &parsed) == 1;
}

bool mac_text_valid(const char *text)
{
    unsigned char mac[6];
    return text && mac_str_to_bin(text, mac) != 0;
}
