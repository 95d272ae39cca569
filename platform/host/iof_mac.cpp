// Host hardware base MAC address: a state file under the device root.
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/iof.h"
#include "platform/util.h"

namespace {

const char k_mac_file[] = "/var/iof/mac/0";
const char k_readback_file[] = "/var/iof/mac/0.readback";

// The address in the state file `path`; false when it is not a valid address text.
bool read_mac_file(const std::string &path, unsigned char mac[6])
{
    std::string text;
    if (!host::read_file(path, 64, text))
        return false;
    text.resize(strcspn(text.c_str(), "\r\n"));
    return mac_str_to_bin(text.c_str(), mac) != 0;
}

} // namespace

extern "C" int iof_mac_addr_set(const unsigned char mac[6])
{
    char text[18];
    if (!mac || !mac_bin_to_str(mac, text, sizeof(text)))
        return -1;
    std::string path = dev_path(k_mac_file);
    if (path.empty() || !host::make_parent_dirs(path))
        return -1;
    return host::write_file_atomic(path, std::string(text) + "\n") ? 0 : -1;
}

extern "C" int iof_mac_addr_get(unsigned char mac[6])
{
    if (!mac)
        return -1;
    std::string readback = dev_path(k_readback_file);
    std::string path = access(readback.c_str(), F_OK) == 0 ? readback : dev_path(k_mac_file);
    return !path.empty() && read_mac_file(path, mac) ? 0 : -1;
}
