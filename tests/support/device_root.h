// A temporary device root for the test process.
//
// The host platform reads DEVICE_ROOT once per process, so the root is per process too:
// ctest runs every test in a process of its own, and so every test gets a fresh device.
#pragma once

#include <string>

// Creates the folder on the first call (and sets DEVICE_ROOT to it); it is removed with
// everything in it when the process that created it ends.  Call it before anything
// resolves a device path.
const std::string &test_device_root();

// The real path of a device path under the test's root ("/etc/x" -> "<root>/etc/x").
std::string test_path(const std::string &device_path);

// Writes `content` to the real path `path`, creating its folders; false on failure.
bool write_test_file(const std::string &path, const std::string &content);

// The content of the real path `path`, "" when it cannot be read.
std::string read_test_file(const std::string &path);
