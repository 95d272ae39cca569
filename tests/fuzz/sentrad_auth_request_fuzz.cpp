// The login request of "auth.request.auth": "type~name~password~MAC~IP~extra".
#include <string.h>

#include "sentrad/auth.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string request = fuzz::text(data, size);
    auth_info_t info;
    if (parse_auth_info(request.c_str(), &info)) {
        // A usable request holds terminated fields within their widths.
        if (strlen(info.ip_str) > 15 || strlen(info.mac_str) != 17 || !info.type[0])
            abort();
    }
    return 0;
}
