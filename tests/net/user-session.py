#!/usr/bin/env python3
"""A zyva session whose "user" stack serves a Linux guest on a TAP.

    user-session.py ZYVA DIR ZH ZG

ZH is the host's namespace: zyva, dnsmasq and python servers run there on
127.0.0.1, its only interface being lo.  ZG is the guest's: the tap zt
moves there once zyva holds it, so 10.0.2.0/24 exists only on that tap.
Nothing can reach any other address.  DHCP clients run this session's own
scripts (the stock ones would rewrite resolv.conf).  Every wait is bounded.
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.
"""

import os
import re
import socket
import subprocess
import sys
import time

from usernet import Server, check, clean_up, main, sh, start_zyva


ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(65536)
    s.sendto(data, peer)
"""

# Sends one datagram and prints the answer and where it came from.
ASK = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))
data, peer = s.recvfrom(65536)
print(data.decode(), peer[0], peer[1])
"""

# Receives one datagram and prints it.
RECEIVE = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.settimeout(15)
print("ready", flush=True)
data, peer = s.recvfrom(65536)
print(data.decode(), flush=True)
"""

REC_SH = """#!/bin/sh
[ "$1" = bound ] || exit 0
{
  echo "ip=$ip"
  echo "subnet=$subnet"
  echo "router=$router"
  echo "dns=$dns"
  echo "lease=$lease"
  echo "hostname=$hostname"
  echo "search=$search"
  echo "boot_file=$boot_file"
  echo "siaddr=$siaddr"
} > "%s"
ip addr add "$ip/$mask" dev "$interface"
ip route add default via "$router"
"""


def whole_lease(path):
    """The lease file's text once a lease in it is complete, or ""."""
    try:
        text = open(path).read()
    except OSError:
        return ""
    return text if "fixed-address" in text and text.rstrip().endswith("}") else ""


def ping(ns, addr, count=2):
    r = sh("ip netns exec %s ping -n -c %d -W 3 -i 0.2 %s" % (ns, count, addr), timeout=30,
           check_rc=False)
    return r.stdout


def run(zyva, d, zh, zg):
    procs = []
    resolv_dir = "/etc/netns/%s" % zh
    os.makedirs(resolv_dir, exist_ok=True)
    with open(os.path.join(resolv_dir, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")
    try:
        dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", zh, "dnsmasq", "--keep-in-foreground", "--no-resolv",
             "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
             "--address=/t.example/192.0.2.77", "--pid-file=%s/dnsmasq.pid" % d,
             "--user=root"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "dnsmasq.txt"), "w"))
        procs.append(dnsmasq)
        echo = Server(zh, ECHO, "127.0.0.1", "7000")
        procs.append(echo.p)

        hmp = start_zyva(zyva, d, zh, zg,
                         "user,id=u,hostname=zg,dnssearch=example.com,dnssearch=a.example.com,"
                         "bootfile=pxe.bin,hostfwd=udp:127.0.0.1:5555-:7", procs)

        rec = os.path.join(d, "rec.sh")
        lease = os.path.join(d, "lease.txt")
        with open(rec, "w") as f:
            f.write(REC_SH % lease)
        os.chmod(rec, 0o755)
        sh("ip netns exec %s udhcpc -i zt -f -q -n -O search -s %s" % (zg, rec), timeout=60)
        got = dict(l.split("=", 1) for l in open(lease).read().splitlines())
        expect = {"ip": "10.0.2.15", "subnet": "255.255.255.0", "router": "10.0.2.2",
                  "dns": "10.0.2.3", "lease": "86400", "hostname": "zg",
                  "search": "example.com a.example.com", "boot_file": "pxe.bin",
                  "siaddr": "10.0.2.2"}
        check(got == expect, "udhcpc lease %r" % got)

        # The same client again, through another DHCP client.  It stays in
        # the foreground (-d) so that it ends with the session: left to
        # itself it goes to the background and outlives it.
        dlease = os.path.join(d, "dhclient.leases")
        dhclient = subprocess.Popen(
            ["ip", "netns", "exec", zg, "dhclient", "-d", "-1", "-sf", "/bin/true", "-lf", dlease,
             "-pf", os.path.join(d, "dhclient.pid"), "zt"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(d, "dhclient.txt"), "w"))
        procs.append(dhclient)
        end = time.monotonic() + 60
        while not whole_lease(dlease) and dhclient.poll() is None and time.monotonic() < end:
            time.sleep(0.1)
        dhclient.terminate()
        dhclient.wait(timeout=30)
        text = whole_lease(dlease)
        check("fixed-address 10.0.2.15;" in text and "option routers 10.0.2.2;" in text and
              "option dhcp-lease-time 86400;" in text,
              "dhclient lease %r: %s" % (text, open(os.path.join(d, "dhclient.txt")).read()))

        for addr in ("10.0.2.2", "10.0.2.3"):
            out = ping(zg, addr)
            check("2 received" in out and out.count("ttl=255") == 2, "ping %s: %r" % (addr, out))

        # 10.0.2.77 is the host itself, by the ICMP socket and by the UDP
        # echo road.  The stack answers ARP only for its own addresses: the
        # guest is told where 10.0.2.77 lives.
        sh("ip -n %s neigh add 10.0.2.77 lladdr 52:55:0a:00:02:02 dev zt" % zg)
        sh("ip netns exec %s sysctl -q -w net.ipv4.ping_group_range='0 2147483647'" % zh)
        out = ping(zg, "10.0.2.77")
        check("2 received" in out, "ping 10.0.2.77 by an ICMP socket: %r" % out)
        sh("ip netns exec %s sysctl -q -w net.ipv4.ping_group_range='1 0'" % zh)
        port7 = Server(zh, ECHO, "127.0.0.1", "7")
        procs.append(port7.p)
        out = ping(zg, "10.0.2.77", count=1)
        check("1 received" in out, "ping 10.0.2.77 by the UDP echo: %r" % out)
        port7.stop()

        r = sh("ip netns exec %s dig +short +time=3 +tries=2 @10.0.2.3 t.example" % zg, timeout=30)
        check(r.stdout.strip() == "192.0.2.77", "dig: %r" % r.stdout)

        r = sh("ip netns exec %s %s -c '%s' 10.0.2.2 7000 hello" % (zg, sys.executable, ASK),
               timeout=30)
        check(r.stdout.strip() == "hello 10.0.2.2 7000", "echo through 10.0.2.2: %r" % r.stdout)

        receiver = Server(zg, RECEIVE, "7")
        procs.append(receiver.p)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sh("ip netns exec %s %s -c 'import socket; socket.socket(socket.AF_INET, "
           "socket.SOCK_DGRAM).sendto(b\"forwarded\", (\"127.0.0.1\", 5555))'" %
           (zh, sys.executable))
        s.close()
        check(receiver.output().strip() == "forwarded", "host forward to the guest's port 7")

        info = hmp("info usernet")
        check(info.startswith("VLAN 0 (u):\n  Protocol[State]"), "info usernet: %r" % info)
        check(re.search(r"UDP\[HOST_FORWARD\] +\d+ +127\.0\.0\.1  5555 +10\.0\.2\.15 +7", info),
              "host forward row: %r" % info)
        check(re.search(r"UDP\[\d+ sec\] +\d+ +10\.0\.2\.15 +\d+ +10\.0\.2\.2  7000", info),
              "guest flow row: %r" % info)
    finally:
        clean_up(procs, zh, zg)
        try:
            os.unlink(os.path.join(resolv_dir, "resolv.conf"))
            os.rmdir(resolv_dir)
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(main(run))
