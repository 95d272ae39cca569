// The SMS gateway's answer ("HTTP/1.1 200 OK ... body"), checked against the failure
// marker of each provider: JXT, Nexmo, a custom gateway.  The first byte picks the
// provider, the rest is the answer.
#include "platform/host/cfg_admin.h"
#include "sentrad/sms_gateway.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

int provider = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::private_device_root();
    if (!cfg_admin_set(cfg_area::running, "portal.sms.fail_feature", "\"status\":\"failed\""))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int wanted = 1 + data[0] % 3;
    if (wanted != provider) {
        if (!cfg_admin_set(cfg_area::running, "portal.sms.provider", std::to_string(wanted)))
            abort();
        provider = wanted;
    }
    std::string answer = fuzz::text(data + 1, size - 1);
    check_sms_rsp(answer.c_str());
    return 0;
}
