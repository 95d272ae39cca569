// What the harnesses share: the fuzzer's bytes as a text, and a device root of the
// process for the harnesses whose code reads the configuration store.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

namespace fuzz {

// The input followed by a NUL, as a handler reads a bus payload (bytes after an inner
// NUL are there, but a reader of the text stops before them).
inline std::string text(const uint8_t *data, size_t size)
{
    return std::string(reinterpret_cast<const char *>(data), size);
}

// Points DEVICE_ROOT at a new temporary folder before the platform first reads it; call
// from LLVMFuzzerInitialize.  The folder is left for the system's clean-up of /tmp.
inline void private_device_root()
{
    char folder[] = "/tmp/fuzzroot.XXXXXX";
    if (!mkdtemp(folder))
        abort();
    setenv("DEVICE_ROOT", folder, 1);
}

} // namespace fuzz
