// Requests to the device's network-control modules.
//
// Every module listens on the bus topic "api." + its name in lower case and takes a text
// payload "op=<number>[,field=value]".  Requests are fire-and-forget: nobody waits for an
// answer.  Each request is also handed to the mesh so the other nodes apply it too.
#pragma once

#include <stddef.h>

#define NETCTRL_MODULE_LIST(X)                                                              \
    X(DBG) X(LAN) X(WAN) X(DHCP_SERVER) X(PPPOE_SERVER) X(ADVANCE) X(PORT_FILTER)           \
    X(URL_FILTER) X(WEB_CLASS_FILTER) X(MAC_FILTER) X(APP_FILTER) X(IP_MAC_BIND)            \
    X(PRIVILEGE_IP) X(IP_GROUP) X(TIME_GROUP) X(QOS) X(SAFE_ATTACK) X(ONLINE_IP)            \
    X(APP_IDENTIFY) X(WIFI) X(VPN_PPTP_SERVER) X(VPN_L2TP_SERVER) X(VPN_PPTP_CLIENT)        \
    X(VPN_L2TP_CLIENT) X(SNTP) X(PORTAL) X(IGMP) X(PORT) X(ROUTE) X(ACCOUNT_FILTER)         \
    X(AUTO_QOS) X(BASE_INFO) X(SYS_SCHED_REBOOT) X(ARP_FENCE) X(DDOS_IP_FENCE) X(LAN_DHCPC) \
    X(SNMP) X(LED_CONTROL) X(QVLAN) X(APMNG_SVR) X(CLOUD_CLIENT) X(URL_RECORD) X(USB)       \
    X(SAMBA_SERVER) X(FTP_SERVER) X(DLNA_SERVER) X(IPPD) X(VPN_IPSEC) X(CONNECT_LIMIT)      \
    X(WAN_ICMP_DROP) X(WIFI_CONNECT) X(PORT_VLAN) X(TIMER) X(MONITOR) X(TC) X(FASTNAT)      \
    X(AC) X(DNRD) X(URL_AUDIT) X(IP_FILTER) X(WIFI_GUEST) X(TELNET) X(DEVICE_LIST) X(SERVICE)

typedef enum {
#define NETCTRL_ENUMERATOR(name) NETCTRL_MODULE_##name,
    NETCTRL_MODULE_LIST(NETCTRL_ENUMERATOR)
#undef NETCTRL_ENUMERATOR
    NETCTRL_MODULE_NUM
} NETCTRL_MODULE_ID;

typedef enum {
    NETCTRL_MODULE_OP_DEFAULT = 0,
    NETCTRL_MODULE_OP_START = 1,
    NETCTRL_MODULE_OP_STOP = 2,
    NETCTRL_MODULE_OP_RESTART = 3,
    NETCTRL_MODULE_OP_ADD = 4,
    NETCTRL_MODULE_OP_DELETE = 5,
    NETCTRL_MODULE_OP_UPDATE = 6,
    NETCTRL_MODULE_OP_CLEAR = 7,
    NETCTRL_MODULE_OP_USER_DOWN = 8,
    NETCTRL_MODULE_OP_BUTT = 9,
} NETCTRL_MODULE_OPTYPE;

typedef enum {
    NETCTRL_MODULE_PPPOES_OP_USER_ADD = NETCTRL_MODULE_OP_BUTT,
    NETCTRL_MODULE_PPPOES_OP_USER_DEL,
    NETCTRL_MODULE_PPPOES_OP_USER_UPDATE,
    NETCTRL_MODULE_PPPOES_OP_START_NOTIFY,
    NETCTRL_MODULE_PPPOES_OP_STOP_NOTIFY,
} NETCTRL_MODULE_PPPOES_OPTYPE;

typedef enum {
    NETCTRL_MODULE_CONN_LIMIT_OP_ZERO = NETCTRL_MODULE_OP_BUTT,
    NETCTRL_MODULE_CONN_LIMIT_OP_ADD_IP,
    NETCTRL_MODULE_CONN_LIMIT_OP_DEL_IP,
    NETCTRL_MODULE_CONN_LIMIT_OP_CLR_IP,
} NETCTRL_MODULE_CONN_LIMIT_OPTYPE;

// The module's name ("CONNECT_LIMIT").  An identifier outside the table gives its decimal
// text in one static buffer, which the next such call overwrites.
const char *api_module_id2name(int module_id);

// Sends one request: topic "api.<name in lower case>", payload "op=<op>" followed by
// `fields` (",string_info=..." or ",order=..."; empty for none), published with its
// terminating NUL and handed to the mesh cut to 511 characters.
void netctrl_request(int module_id, int op, const char *fields);

// The same with the fields formatted: netctrl_requestf(module, op, ",order=%d", id).
void netctrl_requestf(int module_id, int op, const char *format, ...) __attribute__((format(printf, 3, 4)));
