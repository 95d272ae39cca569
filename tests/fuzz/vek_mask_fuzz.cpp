// The masking of secrets in the agent's log lines, into buffers of every size.  The
// first byte picks the size of the output.
#include <string.h>

#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "vek/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text = fuzz::text(data + 1, size - 1);
    size_t out_size = 1 + data[0] * 8u;
    std::vector<char> out(out_size + 1, '\x7f');
    vek_mask_secrets(text.c_str(), out.data(), out_size);
    if (out[out_size] != '\x7f' || memchr(out.data(), 0, out_size) == nullptr)
        abort(); // wrote past its buffer, or left it unterminated
    return 0;
}
