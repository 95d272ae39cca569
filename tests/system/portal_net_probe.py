#!/usr/bin/python3
"""What a guest learns from the device's network, asked the way a phone asks it.

  portal_net_probe.py dhcp IFNAME      one DHCP DISCOVER on IFNAME; prints the offer:
                                       "address A router R dns D captive URL"
  portal_net_probe.py dns SERVER NAME  one DNS query for the A record of NAME; prints the
                                       addresses, or "none"
  portal_net_probe.py reach tcp|udp ADDRESS PORT [TEXT]
                                       a TCP connection (IPv4 or IPv6), or one UDP datagram
                                       (TEXT), to ADDRESS:PORT; prints "open" (connected,
                                       or a datagram came back), "refused" (a reset or an
                                       ICMP port unreachable: the host is there), or
                                       "silent" (nothing within 2 seconds: dropped)
  portal_net_probe.py ping ADDRESS     one ICMP or ICMPv6 echo; prints "reply" or "silent"

Exit status 1 when no answer comes within 5 seconds (dhcp, dns).
"""
import fcntl
import os
import random
import socket
import struct
import sys

# The DNS query of the guests' own driver (a phone's).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from venuelib import phone  # noqa: E402

SIOCGIFHWADDR = 0x8927
MAGIC = b"\x63\x82\x53\x63"


def mac_of(ifname):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        info = fcntl.ioctl(s.fileno(), SIOCGIFHWADDR, struct.pack("256s", ifname.encode()[:15]))
    finally:
        s.close()
    return info[18:24]


def dhcp_options(data):
    options, i = {}, 0
    while i < len(data):
        code = data[i]
        if code == 255:
            break
        if code == 0:
            i += 1
            continue
        if i + 1 >= len(data):
            break
        length = data[i + 1]
        options[code] = data[i + 2:i + 2 + length]
        i += 2 + length
    return options


def dhcp(ifname):
    mac = mac_of(ifname)
    xid = random.getrandbits(32)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    s.bind(("", 68))
    s.settimeout(5)
    # BOOTREQUEST, Ethernet, a reply by broadcast (the guest has no address yet).
    packet = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, xid, 0, 0x8000, bytes(4), bytes(4),
                         bytes(4), bytes(4), mac + bytes(10), bytes(64), bytes(128))
    packet += MAGIC + bytes([53, 1, 1, 55, 4, 1, 3, 6, 114, 255])
    s.sendto(packet, ("255.255.255.255", 67))
    while True:
        try:
            reply = s.recv(4096)
        except socket.timeout:
            return 1
        if len(reply) < 240 or struct.unpack("!I", reply[4:8])[0] != xid or reply[236:240] != MAGIC:
            continue
        options = dhcp_options(reply[240:])
        if options.get(53) != b"\x02":
            continue
        address = socket.inet_ntoa(reply[16:20])
        router = socket.inet_ntoa(options[3][:4]) if 3 in options else "-"
        dns = socket.inet_ntoa(options[6][:4]) if 6 in options else "-"
        captive = options[114].decode("utf-8", "replace") if 114 in options else "-"
        print("address %s router %s dns %s captive %s" % (address, router, dns, captive))
        return 0


def dns(server, name):
    found = phone.resolve(server, name, timeout=5.0, tries=1)
    if found is None:
        return 1
    print(" ".join(found) if found else "none")
    return 0


REACH_WAIT_S = 2


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def reach(kind, address, port, text):
    if kind == "tcp":
        s = socket.socket(family_of(address), socket.SOCK_STREAM)
    else:
        s = socket.socket(family_of(address), socket.SOCK_DGRAM)
    s.settimeout(REACH_WAIT_S)
    try:
        s.connect((address, port))
        if kind == "udp":
            s.send(text.encode())
            s.recv(4096)
        print("open")
    except (ConnectionRefusedError, ConnectionResetError):
        print("refused")
    except (socket.timeout, OSError):
        print("silent")
    finally:
        s.close()
    return 0


def checksum(data):
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def ping(address):
    v6 = ":" in address
    s = socket.socket(family_of(address), socket.SOCK_RAW,
                      socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
    s.settimeout(REACH_WAIT_S)
    ident = random.getrandbits(16)
    echo = struct.pack("!BBHHH", 128 if v6 else 8, 0, 0, ident, 1) + b"portal"
    if not v6:  # the kernel fills in ICMPv6's checksum
        echo = echo[:2] + struct.pack("!H", checksum(echo)) + echo[4:]
    s.sendto(echo, (address, 0))
    try:
        while True:
            data = s.recv(4096)
            icmp = data if v6 else data[(data[0] & 0x0F) * 4:]
            if icmp[0] == (129 if v6 else 0) and struct.unpack("!H", icmp[4:6])[0] == ident:
                print("reply")
                return 0
    except socket.timeout:
        print("silent")
    finally:
        s.close()
    return 0


def main(argv):
    if len(argv) in (5, 6) and argv[1] == "reach" and argv[2] in ("tcp", "udp"):
        return reach(argv[2], argv[3], int(argv[4]), argv[5] if len(argv) == 6 else "probe")
    if len(argv) == 3 and argv[1] == "ping":
        return ping(argv[2])
    if len(argv) == 3 and argv[1] == "dhcp":
        return dhcp(argv[2])
    if len(argv) == 4 and argv[1] == "dns":
        return dns(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
