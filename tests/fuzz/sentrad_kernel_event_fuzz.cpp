// The portal module's event message as the event thread receives it: one datagram, read
// by km_portal_user_rcv_msg into a document, whose "Ip" the thread then reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "platform/km_portal.h"
#include "sentrad/json.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

int sockets[2] = {-1, -1};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::private_device_root();
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        abort();
    int big = 1 << 20;
    setsockopt(sockets[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sockets[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 64 * 1024 || send(sockets[0], data, size, 0) != (ssize_t)size)
        return 0;
    cJSON *document = cJSON_CreateObject();
    if (km_portal_user_rcv_msg(sockets[1], document) == 0)
        cJSON_GetString(document, "Ip");
    cJSON_Delete(document);
    return 0;
}
