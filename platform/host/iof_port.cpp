// Host Ethernet ports: each port's class and status are files under the device root
// (layout in iof_state.h), set with devsim/iofctl.
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/devroot.h"
#include "platform/host/host_files.h"
#include "platform/host/iof_state.h"
#include "platform/iof.h"

namespace {

constexpr size_t PORT_FILE_MAX = 256;

// The first line of a port file ("" when absent or unreadable).
std::string port_file_line(int id, const char *name)
{
    std::string path = host::iof_port_file(id, name);
    std::string text;
    // A bad port number gives an empty path, which is caught here before dev_path() could turn it
    // into a path under the device root.
    if (path.empty() || !host::read_file(dev_path(path.c_str()), PORT_FILE_MAX, text))
        return std::string();
    // Without a line end, find() returns npos and substr() keeps the whole text, so "wan" and
    // "wan\n" both give "wan".
    return text.substr(0, text.find('\n'));
}

} // namespace

namespace host {

std::string iof_port_file(int id, const char *name)
{
    if (id < 0 || id > IOF_ID_MAX || !name)
        return std::string();
    return std::string(IOF_PORT_DIR "/") + std::to_string(id) + "/" + name;
}

std::string iof_port_status_text(const iof_port_status_t &status)
{
    // Three ints of at most 11 characters plus 21 fixed ones need 55 bytes with the terminator, so
    // nothing is cut.
    char text[96];
    snprintf(text, sizeof(text), "link=%d speed=%d duplex=%d\n", (int)status.link, (int)status.speed,
             (int)status.duplex);
    return text;
}

bool iof_port_status_parse(const std::string &text, iof_port_status_t *status)
{
    int link, speed, duplex, end = -1;
    // %n does not count towards the 3; `end` is the offset after the duplex number, and only
    // spaces or line ends may follow it.
    if (sscanf(text.c_str(), "link=%d speed=%d duplex=%d%n", &link, &speed, &duplex, &end) != 3 || end < 0 ||
        text.find_first_not_of(" \n", (size_t)end) != std::string::npos)
        return false;
    status->link = link;
    status->speed = speed;
    status->duplex = duplex;
    status->reserved = 0;
    return true;
}

} // namespace host

extern "C" int iof_port_status_get(int id, iof_port_status_t *status)
{
    iof_port_status_t read;
    // An absent file reads as "", which fails the parse, and `*status` stays untouched.
    if (!status || !host::iof_port_status_parse(port_file_line(id, "status"), &read))
        return -1;
    *status = read;
    return 0;
}

// Exact match: for an absent class file both this and phyid_is_lan() return 0.
extern "C" int phyid_is_wan(int id) { return port_file_line(id, "class") == "wan"; }

extern "C" int phyid_is_lan(int id) { return port_file_line(id, "class") == "lan"; }
