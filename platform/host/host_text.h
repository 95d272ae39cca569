// Small text helpers of the host platform (not part of any platform interface).
#pragma once

namespace host {

// The value of one hex digit (either case), -1 for any other character.
inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace host
