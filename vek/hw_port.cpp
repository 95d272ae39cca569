// Ethernet port report: link, speed and duplex of every WAN and LAN port.
#include <stdio.h>
#include <string.h>

#include "platform/cfg.h"
#include "platform/iof.h"
#include "vek/hardware.h"
#include "vek/log.h"
#include "vek/wire.h"

namespace {

// Walks the characters of sys.ports, asks the platform for each port's status, sorts the ports
// into WAN and LAN slots and joins the slot texts into one reply line. Slot numbers follow the
// order in sys.ports, not the port id: with "30" and both ports WAN, port 3 is Wan1 and port 0 is
// Wan2.
enum { PORT_SLOTS = 4, PORT_TEXT_SIZE = 128, WAN_PART_SIZE = 1204, LAN_PART_SIZE = 1024 };

// The ports of one kind: the first PORT_SLOTS take a slot, every one is counted.
struct port_slots_t {
    char text[PORT_SLOTS][PORT_TEXT_SIZE];
    int count;

    // Counts on when the slots are full: a fifth port gets null, yet count becomes 5.
    char *next()
    {
        char *slot = count < PORT_SLOTS ? text[count] : nullptr;
        ++count;
        return slot;
    }
};

void port_text(const iof_port_status_t *status, char *out, size_t size)
{
    // Null stands for a failed status read.
    if (!status)
        snprintf(out, size, "error");
    else if (status->link == IOF_PORT_LINK_DOWN)
        snprintf(out, size, "DOWN");
    else
        snprintf(out, size, "UP_%s_%s", port_speed_text(status->speed),
                 status->duplex == IOF_PORT_DUPLEX_HALF ? "HALF" : "FULL");
}

} // namespace

const char *port_speed_text(int code)
{
    switch (code) {
    case IOF_PORT_SPEED_10M: return "10M";
    case IOF_PORT_SPEED_100M: return "100M";
    case IOF_PORT_SPEED_1000M: return "1000M";
    // An unknown speed leaves the middle empty, as in "UP__FULL".
    default: return "";
    }
}

int check_LanWanInfo(char *reply)
{
    char ports[32] = {0};
    GetValue("sys.ports", ports);
    // Zeroed slots print as empty text, so with two WAN ports the reply holds "Wan3=;Wan4=".
    port_slots_t wan = {}, lan = {};
    iof_port_status_t status;
    memset(&status, 0, sizeof(status));
    for (const char *p = ports; *p; ++p) {
        int id = *p - '0';
        bool read = iof_port_status_get(id, &status) == 0;
        if (!read)
            VEK_ERR("Failed to iof_port_status_get(%d)", id);
        char *slot;
        if (phyid_is_wan(id))
            slot = wan.next();
        else if (phyid_is_lan(id))
            slot = lan.next();
        else
            continue;
        // A failed read still takes its slot; passing null keeps the previous port's status out of
        // it.
        if (slot)
            port_text(read ? &status : nullptr, slot, PORT_TEXT_SIZE);
    }
    char wan_part[WAN_PART_SIZE];
    char lan_part[LAN_PART_SIZE];
    snprintf(wan_part, sizeof(wan_part), "Wan1=%s;Wan2=%s;Wan3=%s;Wan4=%s", wan.text[0], wan.text[1], wan.text[2],
             wan.text[3]);
    snprintf(lan_part, sizeof(lan_part), "Lan1=%s;Lan2=%s;Lan3=%s;Lan4=%s;Lan5=;Lan6=;Lan7=;Lan8=;END", lan.text[0],
             lan.text[1], lan.text[2], lan.text[3]);
    // Slot texts are short ("UP_1000M_FULL" at most): the report always fits.
    if (snprintf(reply, VEK_TEXT_SIZE, "WanNum=%d;LanNum=%d;%s;%s", wan.count, lan.count, wan_part, lan_part) < 0)
        reply[0] = '\0';
    // Returned on every path, even after a failed read, so the outcome lies in the reply text.
    return -1;
}
