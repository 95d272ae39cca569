// The request parser of the HTTPS redirect servers: what a client sends over TLS.
#include <string.h>

#include <vector>

#include "platform/host/https_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > https_host::kMaxRequestBytes)
        return 0;
    // The server parses its receive buffer in place, terminated after what came.
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    https_req_t req;
    memset(&req, 0, sizeof req);
    https_host::parse_request(buf.data(), size, "192.168.0.254", &req);
    return 0;
}
