// Reading a file of the test's device root.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/devroot.h"

namespace testsupport {

// The content of a device path ("/var/vek.pid"); empty when the file cannot be read.
inline std::string read_device_file(const std::string &device_path)
{
    std::ifstream in(dev_path(device_path.c_str()));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace testsupport
