#!/usr/bin/env python3
"""A zyva session whose "user" stack serves IPv6 and TFTP to a Linux guest.

    user6-session.py ZYVA DIR ZH ZG DNS6

ZH is the host's namespace (lo only): zyva, a python UDP echo and an HTTP
server on ::1 run there, and dnsmasq as a reference TFTP server on
127.0.0.1.  ZG is the guest's: the tap zt moves there once
zyva holds it, so fec0::/64 and 10.0.2.0/24 exist only on that tap; an
HTTP server there on port 8080 is reached through a host forward on zh's
127.0.0.1:5555.  Nothing reaches any other address.  With DNS6 "on", ZH's resolv.conf names ::1 as well, and
the router advertisement must carry the DNS option (nothing else is
checked then).  Every wait is bounded.
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.
"""

import errno
import filecmp
import hashlib
import os
import re
import socket
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
TAP_SESSION = os.path.join(HERE, "tap-session.py")
ts = types.ModuleType("tap_session")
with open(TAP_SESSION) as f:
    exec(compile(f.read(), TAP_SESSION, "exec"), ts.__dict__)

Fail, check, sh, wait_for, Hmp = ts.Fail, ts.check, ts.sh, ts.wait_for, ts.Hmp

ECHO6 = """
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::1", int(sys.argv[1])))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(65536)
    s.sendto(data, peer)
"""

ASK6 = """
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))
data, peer = s.recvfrom(65536)
print(data.decode(), peer[0], peer[1])
"""

# A TFTP read of NAME from SERVER whose client repeats its ACK of block 1
# once, as its timer does when DATA 2 is late; it acknowledges every DATA
# it gets, duplicates too (RFC 1350), and repeats its last ACK after 5 s
# of silence.  Prints the DATA packets it got and 1 when they made up the
# file WANT.
DUP_ACK = """
import socket, sys
server, name, want = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
rrq = b"\\0\\1" + name.encode() + b"\\0octet\\0"
s.sendto(rrq, (server, 69))
got, have, count, peer, done, timeouts = b"", 0, 0, None, False, 0
while timeouts < 5:
    try:
        data, frm = s.recvfrom(65536)
    except socket.timeout:
        if done:
            break
        timeouts += 1
        if peer is None:
            s.sendto(rrq, (server, 69))
        else:
            s.sendto(b"\\0\\4" + (have & 0xffff).to_bytes(2, "big"), peer)
        continue
    if peer is None:
        peer = frm
    if frm != peer or len(data) < 4:
        continue
    if data[:2] != b"\\0\\3":
        print("not DATA: %r" % data[:64], flush=True)
        sys.exit(1)
    count += 1
    n = int.from_bytes(data[2:4], "big")
    if not done and n == (have + 1) & 0xffff:
        got += data[4:]
        have += 1
        done = len(data) - 4 < 512
    ack = b"\\0\\4" + data[2:4]
    s.sendto(ack, peer)
    if n == 1 and count == 1:
        s.sendto(ack, peer)
    if done:
        s.settimeout(1)
with open(want, "rb") as f:
    print(count, int(done and got == f.read()), flush=True)
"""

# An HTTP server on ::1 PORT serving DIR.
HTTP6 = """
import functools, http.server, socket, sys
class S(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
s = S(("::1", int(sys.argv[1])), h)
print("ready", flush=True)
s.serve_forever()
"""

# An HTTP server for the host forward, IPv4 only, on the guest's PORT.
HTTP4 = """
import functools, http.server, sys
h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
s = http.server.ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), h)
print("ready", flush=True)
s.serve_forever()
"""

# Asks ADDR PORT for /index.html over HTTP/1.0; prints the peer's address
# as the socket knows it and the body.
TALK6 = """
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=15)
s.sendall(b"GET /index.html HTTP/1.0\\r\\n\\r\\n")
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
print(s.getpeername()[0], got.split(b"\\r\\n\\r\\n", 1)[-1].decode().strip())
"""

# Connects to ADDR PORT and prints the error number (0 for success).
CONNECT6 = """
import socket, sys
s = socket.socket(socket.AF_INET6)
s.settimeout(15)
print(s.connect_ex((sys.argv[1], int(sys.argv[2]))))
"""

# An information request from port 546 of the link-local address to all
# DHCP servers; prints the options of the reply as "code hex" lines.
DHCP6 = """
import socket, struct, sys
idx = socket.if_nametoindex("zt")
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", 546, 0, idx))
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
s.settimeout(3)
duid = bytes.fromhex("000300015254001234ab")
msg = bytes([11, 0x12, 0x34, 0x56])
msg += struct.pack("!HH", 1, len(duid)) + duid
msg += struct.pack("!HHHH", 6, 4, 23, 59)
for attempt in range(5):
    s.sendto(msg, ("ff02::1:2", 547, 0, idx))
    try:
        data, peer = s.recvfrom(2048)
        break
    except socket.timeout:
        continue
else:
    print("no reply")
    sys.exit(1)
print("from", peer[0].split("%")[0], peer[1], data[0], data[1:4].hex())
o = 4
while o + 4 <= len(data):
    code, n = struct.unpack("!HH", data[o:o + 4])
    print(code, data[o + 4:o + 4 + n].hex())
    o += 4 + n
"""


# Hand-made frames from the guest's tap; prints how many answers from the
# stack (52:56:00:00:00:02) each batch drew.
SCAPY = """
import threading, time
from scapy.all import (conf, get_if_hwaddr, in6_getifaddr, AsyncSniffer, sendp, Ether, IPv6,
                       IPv6ExtHdrHopByHop, ICMPv6ND_RS, ICMPv6ND_RA, ICMPv6ND_NS, ICMPv6ND_NA,
                       ICMPv6EchoRequest, ICMPv6EchoReply, ICMPv6PacketTooBig, ICMPv6TimeExceeded, UDP, TCP, Raw)
conf.verb = 0
mac = get_if_hwaddr("zt")
ll = [a[0] for a in in6_getifaddr() if a[2] == "zt" and a[0].startswith("fe80")][0]
gua = [a[0] for a in in6_getifaddr() if a[2] == "zt" and a[0].startswith("fec0")][0]
to_router = Ether(src=mac, dst="52:56:00:00:00:02")

def answers(pkts, want, expect):
    # Periodic advertisements are not answers.  Waits for the expected
    # count (bounded), or a while longer for one that should not come.
    got = []
    ready = threading.Event()
    sn = AsyncSniffer(iface="zt", store=False, prn=got.append, started_callback=ready.set,
                      lfilter=lambda p: Ether in p and p[Ether].src == "52:56:00:00:00:02" and
                      p.haslayer(want) and (want is ICMPv6ND_RA or not p.haslayer(ICMPv6ND_RA)))
    sn.start()
    ready.wait(10)
    sendp(pkts, iface="zt")
    end = time.monotonic() + 10
    while time.monotonic() < end and len(got) < max(expect, 1):
        time.sleep(0.05)
    if expect == 0:
        time.sleep(1.5)
    sn.stop()
    return len(got)

rs = Ether(src=mac, dst="33:33:00:00:00:02") / IPv6(src=ll, dst="ff02::2", hlim=255) / ICMPv6ND_RS()
rs64 = Ether(src=mac, dst="33:33:00:00:00:02") / IPv6(src=ll, dst="ff02::2", hlim=64) / ICMPv6ND_RS()
ns = (Ether(src=mac, dst="33:33:ff:00:00:02") / IPv6(src="::", dst="ff02::1:ff00:2", hlim=255) /
      ICMPv6ND_NS(tgt="fec0::2"))
print("rs", answers([rs], ICMPv6ND_RA, 1), answers([rs64], ICMPv6ND_RA, 0))
print("ns", answers([ns], ICMPv6ND_NA, 1))
print("toobig", answers([to_router / IPv6(src=gua, dst="fec0::2") / ICMPv6EchoRequest(data=b"x" * 1493)],
                        ICMPv6PacketTooBig, 1))
print("hlim0", answers([to_router / IPv6(src=gua, dst="fec0::2", hlim=0) / ICMPv6EchoRequest()],
                       ICMPv6TimeExceeded, 1))
short = bytes(to_router / IPv6(src=gua, dst="fec0::2", plen=1000) / ICMPv6EchoRequest(data=b"s" * 16))
bad = [Raw(short)] + [to_router / IPv6(src=gua, dst="fec0::2") / UDP(sport=546, dport=547, len=n) /
                      Raw(bytes([11, 0, 0, 1, 0, 6, 0, 2, 0, 23])) for n in range(8)]
bad += [to_router / IPv6(src=gua, dst="fec0::2") / IPv6ExtHdrHopByHop() / TCP(dport=80, flags="S")]
print("bad", answers(bad, IPv6, 0))
print("echo", answers([to_router / IPv6(src=gua, dst="fec0::2") / ICMPv6EchoRequest()],
                      ICMPv6EchoReply, 1))
"""


class Server:
    def __init__(self, ns, code, *args):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", code, *args],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        if line.strip() != "ready":
            # The caller never gets the helper to end.
            self.p.kill()
            self.p.wait()
            raise Fail("helper %r: %r" % (args, line))


def ns(ns_name, cmd, timeout=60, check_rc=True):
    return sh("ip netns exec %s %s" % (ns_name, cmd), timeout=timeout, check_rc=check_rc)


def ping6(zg, addr):
    r = ns(zg, "ping -6 -n -c 2 -W 3 -i 0.2 %s" % addr, timeout=30, check_rc=False)
    check("2 received" in r.stdout and r.stdout.count("ttl=255") == 2,
          "ping -6 %s: %r" % (addr, r.stdout))


def tftp_get(zg, server, name, out, mode="binary", extra=""):
    """tftp-hpa's get; its output (errors included)."""
    script = "%s\n%s\nget %s %s\nquit\n" % (mode, extra, name, out)
    r = subprocess.run(["ip", "netns", "exec", zg, "tftp", server], input=script,
                       capture_output=True, text=True, timeout=120)
    return r.stdout + r.stderr


def run(zyva, d, zh, zg, dns6):
    procs = []
    resolv_dir = "/etc/netns/%s" % zh
    os.makedirs(resolv_dir, exist_ok=True)
    with open(os.path.join(resolv_dir, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")
        if dns6:
            f.write("nameserver ::1\n")
    tdir = os.path.join(d, "tftp")
    os.makedirs(tdir)
    files = {"pxe.bin": 300000, "f0": 0, "f511": 511, "f512": 512, "f513": 513,
             "f1m": 1 << 20, "lossy": 64 * 1024, "late": 128 * 512 + 100}
    for name, size in files.items():
        with open(os.path.join(tdir, name), "wb") as f:
            f.write(os.urandom(size))
    out = os.path.join(d, "out")
    os.makedirs(out)
    www = os.path.join(d, "www")
    os.makedirs(www)
    blob = os.urandom(16 << 20)
    with open(os.path.join(www, "blob"), "wb") as f:
        f.write(blob)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("host index\n")
    gwww = os.path.join(d, "gwww")
    os.makedirs(gwww)
    with open(os.path.join(gwww, "index.html"), "w") as f:
        f.write("guest index\n")
    try:
        echo = Server(zh, ECHO6, "7000")
        procs.append(echo.p)
        web = Server(zh, HTTP6, "8000", www)
        procs.append(web.p)
        msock = os.path.join(d, "m.sock")
        err = open(os.path.join(d, "err.txt"), "w")
        proc = subprocess.Popen(
            ["ip", "netns", "exec", zh, zyva, "-machine", "none", "-nodefaults", "-display",
             "none", "-netdev", "user,id=u,tftp=%s,bootfile=pxe.bin,"
             "hostfwd=tcp:127.0.0.1:5555-:8080" % tdir,
             "-netdev", "tap,id=t,ifname=zt", "-netdev", "hubport,id=p0,hubid=0,netdev=u",
             "-netdev", "hubport,id=p1,hubid=0,netdev=t",
             "-monitor", "unix:%s,server=on,wait=off" % msock],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        procs.append(proc)
        wait_for(lambda: os.path.exists(msock), "the monitor")
        hmp = Hmp(msock)

        sh("ip -n %s link set zt netns %s" % (zh, zg))
        ns(zg, "sysctl -q -w net.ipv6.conf.zt.accept_ra=1")
        sh("ip -n %s link set zt up" % zg)

        def has_link_local():
            r = ns(zg, "ip -6 addr show dev zt scope link", check_rc=False)
            return "inet6 fe80::" in r.stdout and "tentative" not in r.stdout
        wait_for(has_link_local, "the guest's link-local address")

        # The router's answer to a solicitation.
        r = ns(zg, "rdisc6 -1 -w 2000 -m zt", timeout=60, check_rc=False)
        ra = r.stdout + r.stderr
        check(re.search(r"Router lifetime\s*:\s*1800 ", ra) and
              re.search(r"Prefix\s*:\s*fec0::/64", ra) and
              re.search(r"Valid time\s*:\s*86400 ", ra) and
              re.search(r"Pref\. time\s*:\s*14400 ", ra) and
              re.search(r"from fe80::2", ra), "rdisc6: %r" % ra)
        if dns6:
            check(re.search(r"Recursive DNS server\s*:\s*fec0::3", ra), "rdisc6 DNS: %r" % ra)
            # The rest does not depend on the host's DNS servers.
            return
        check("Recursive DNS server" not in ra, "rdisc6 without DNS: %r" % ra)

        def has_global():
            r = ns(zg, "ip -6 addr show dev zt scope site", check_rc=False)
            return "inet6 fec0::" in r.stdout and "tentative" not in r.stdout
        try:
            wait_for(has_global, "a fec0:: address on the guest")
        except Fail:
            raise Fail("no fec0:: address on the guest: %r" %
                       ns(zg, "ip -6 addr show dev zt", check_rc=False).stdout)

        r = ns(zg, "ndisc6 -1 -w 2000 fec0::2 zt", timeout=30, check_rc=False)
        check(re.search(r"52:56:00:00:00:02", r.stdout, re.I), "ndisc6: %r" % r.stdout)
        for addr in ("fec0::2", "fe80::2%zt", "fec0::3"):
            ping6(zg, addr)

        # Room for the frame with a payload above the stack's 1500 bytes.
        sh("ip -n %s link set zt mtu 1600" % zg)
        r = subprocess.run(["ip", "netns", "exec", zg, "/usr/bin/python3", "-c", SCAPY],
                           capture_output=True, text=True, timeout=120)
        sh("ip -n %s link set zt mtu 1500" % zg)
        check(r.stdout.split("\n") == ["rs 1 0", "ns 1", "toobig 1", "hlim0 1", "bad 0", "echo 1", ""],
              "scapy from the guest: %r %s" % (r.stdout, r.stderr[-2000:]))

        r = ns(zg, "%s -c '%s' fec0::2 7000 hello6" % (sys.executable, ASK6), timeout=30)
        check(r.stdout.strip() == "hello6 fec0::2 7000", "UDP through fec0::2: %r" % r.stdout)

        # TCP through fec0::2 to the host's ::1: a download, and a
        # connection whose peer is fec0::2; the stack's SYN|ACK carries
        # MSS 1440 (the TCP flags sit at byte 53 behind a bare IPv6 header).
        dump = subprocess.Popen(
            ["ip", "netns", "exec", zg, "timeout", "60", "tcpdump", "-l", "-n", "-v", "-i",
             "zt", "-c", "1", "ip6 and tcp and src host fec0::2 and (ip6[53] & 0x12) == 0x12"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(dump)
        line = dump.stderr.readline()
        check("listening on" in line, "tcpdump: %r" % line)
        r = ns(zg, "sh -c 'curl -gsS --noproxy \"*\" --max-time 120 "
               "http://[fec0::2]:8000/blob | sha256sum'", timeout=150, check_rc=False)
        check(r.stdout.split()[:1] == [hashlib.sha256(blob).hexdigest()],
              "curl of the blob over IPv6: %r %r" % (r.stdout, r.stderr))
        syn, _ = dump.communicate(timeout=70)
        check(re.search(r"fec0::2\.8000 > fec0::", syn) and "mss 1440" in syn,
              "the stack's IPv6 SYN|ACK: %r" % syn)
        # From here on every frame is captured whole.
        pcap = os.path.join(d, "user6.pcap")
        check(hmp("object_add filter-dump,id=dump,netdev=u,file=%s" % pcap) == "",
              "the capture")
        r = subprocess.run(["ip", "netns", "exec", zg, sys.executable, "-c", TALK6, "fec0::2",
                            "8000"], capture_output=True, text=True, timeout=60)
        check(r.stdout.strip() == "fec0::2 host index",
              "TCP through fec0::2: %r %r" % (r.stdout, r.stderr[-500:]))

        # A closed port of the host is refused at once; a host the host
        # cannot reach draws address unreachable quoting the SYN, one
        # without a route no route (both only ever inside zh).
        start = time.monotonic()
        r = ns(zg, "curl -gsS --noproxy '*' --max-time 20 http://[fec0::2]:8001/",
               check_rc=False)
        check(r.returncode == 7 and time.monotonic() - start < 10,
              "curl of a closed port over IPv6: %d %r" % (r.returncode, r.stderr))
        sh("ip -n %s -6 route add unreachable 2001:db8:1::/48" % zh)
        for addr, want in (("2001:db8:1::1", errno.EHOSTUNREACH),
                           ("2001:db8:2::1", errno.ENETUNREACH)):
            r = subprocess.run(["ip", "netns", "exec", zg, sys.executable, "-c", CONNECT6, addr,
                                "80"], capture_output=True, text=True, timeout=60)
            check(r.stdout.strip() == str(want),
                  "connect to %s: %r %r" % (addr, r.stdout, r.stderr[-300:]))
        hmp("object_del dump")
        tcp6 = "ipv6.src == fec0::2 && tcp"
        bad = sh("tshark -n -r %s -o tcp.check_checksum:TRUE -Y '%s && tcp.checksum.status == 0'"
                 % (pcap, tcp6), timeout=120)
        good = sh("tshark -n -r %s -o tcp.check_checksum:TRUE -Y '%s && tcp.checksum.status == 1'"
                  % (pcap, tcp6), timeout=120)
        check(bad.stdout.strip() == "" and good.stdout.count("\n") >= 5,
              "IPv6 TCP checksums: %r, %d good" % (bad.stdout[:300], good.stdout.count("\n")))
        icmp = sh("tshark -n -r %s -o tcp.check_checksum:TRUE -Y 'icmpv6.type == 1 && "
                  "icmpv6.code == 3 && ipv6.dst == 2001:db8:1::1 && tcp.flags == 0x002 && "
                  "tcp.dstport == 80 && tcp.checksum.status == 1'" % pcap, timeout=120)
        check(icmp.stdout.count("\n") >= 1, "ICMPv6 quoting the SYN: %r" % icmp.stdout)

        r = ns(zg, "%s -c '%s'" % (sys.executable, DHCP6), timeout=60, check_rc=False)
        lines = r.stdout.splitlines()
        url = "tftp://[fec0:0000:0000:0000:0000:0000:0000:0002]/pxe.bin".encode().hex()
        want = ["from fec0::2 547 7 123456", "1 000300015254001234ab",
                "23 " + socket.inet_pton(socket.AF_INET6, "fec0::3").hex(), "59 " + url]
        check(lines == want, "DHCPv6 reply: %r %s" % (lines, r.stderr))

        ns(zg, "ip addr add 10.0.2.15/24 dev zt")

        # A host forward into the guest over IPv4 with IPv6 on.
        gweb = Server(zg, HTTP4, "8080", gwww)
        procs.append(gweb.p)
        r = ns(zh, "curl -sS --noproxy '*' --max-time 20 http://127.0.0.1:5555/", timeout=40,
               check_rc=False)
        check(r.stdout == "guest index\n", "curl through the host forward: %r %r" %
              (r.stdout, r.stderr))

        # TFTP over IPv4 and IPv6.
        for name in files:
            if name in ("lossy", "late"):
                continue
            got = os.path.join(out, name)
            text = tftp_get(zg, "10.0.2.2", name, got)
            check(os.path.exists(got) and filecmp.cmp(got, os.path.join(tdir, name), False),
                  "tftp-hpa get %s: %r" % (name, text))
        pxe = os.path.join(tdir, "pxe.bin")
        for url, extra in (("tftp://10.0.2.2/pxe.bin", "--tftp-blksize 1428"),
                           ("tftp://[fec0::2]/pxe.bin", "")):
            got = os.path.join(out, "curl.bin")
            r = ns(zg, "curl -sS --max-time 60 %s -o %s '%s'" % (extra, got, url), timeout=90,
                   check_rc=False)
            check(r.returncode == 0 and filecmp.cmp(got, pxe, False),
                  "curl %s: %s" % (url, r.stderr))
            os.unlink(got)
        text = tftp_get(zg, "10.0.2.2", "../etc/passwd", os.path.join(out, "passwd"))
        check("Access violation" in text, "traversal: %r" % text)
        text = tftp_get(zg, "10.0.2.2", "pxe.bin", os.path.join(out, "ascii"), mode="ascii")
        check("Unsupported transfer mode" in text, "netascii: %r" % text)

        # One repeated ACK 1 costs at most the one resend it asks for, as
        # with dnsmasq; it must not double every later block.
        dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", zh, "dnsmasq", "--keep-in-foreground", "--no-resolv",
             "--no-hosts", "--port=0", "--enable-tftp", "--tftp-root=%s" % tdir,
             "--listen-address=127.0.0.1", "--bind-interfaces",
             "--pid-file=%s/dnsmasq.pid" % d, "--user=root"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "dnsmasq.txt"), "w"))
        procs.append(dnsmasq)
        wait_for(lambda: "127.0.0.1:69 " in ns(zh, "ss -uln", check_rc=False).stdout,
                 "dnsmasq's TFTP port")
        late = os.path.join(tdir, "late")
        counts = {}
        for where, server in ((zh, "127.0.0.1"), (zg, "10.0.2.2")):
            r = subprocess.run(["ip", "netns", "exec", where, sys.executable, "-c", DUP_ACK,
                                server, "late", late], capture_output=True, text=True,
                               timeout=120)
            words = r.stdout.split()
            check(r.returncode == 0 and len(words) == 2 and words[1] == "1",
                  "TFTP from %s with a repeated ACK: %r %r" % (server, r.stdout, r.stderr))
            counts[server] = int(words[0])
        blocks = files["late"] // 512 + 1
        check(counts["10.0.2.2"] <= min(counts["127.0.0.1"], blocks) + 1,
              "DATA packets for %d blocks after one repeated ACK: %d, dnsmasq %d" %
              (blocks, counts["10.0.2.2"], counts["127.0.0.1"]))

        # One in ten of the guest's datagrams to port 69 (its ACKs) is lost;
        # repeated ACKs still bring every block.
        # On the device's egress: a drop there is silent to the sender, which
        # an output-hook drop is not (sendto fails).
        ns(zg, "nft add table netdev zyvaloss")
        ns(zg, "nft add chain netdev zyvaloss out "
               "'{ type filter hook egress device zt priority 0 ; }'")
        ns(zg, "nft add rule netdev zyvaloss out udp dport 69 numgen random mod 10 0 counter drop")
        got = os.path.join(out, "lossy")
        text = tftp_get(zg, "10.0.2.2", "lossy", got, extra="rexmt 1\ntimeout 60")
        check(os.path.exists(got) and filecmp.cmp(got, os.path.join(tdir, "lossy"), False),
              "tftp-hpa under loss: %r" % text)
        r = ns(zg, "nft list chain netdev zyvaloss out")
        m = re.search(r"counter packets (\d+)", r.stdout)
        check(m and int(m.group(1)) > 0, "no acknowledgement was dropped: %r" % r.stdout)
        check(proc.poll() is None, "zyva still runs")
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=ts.TIMEOUT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for n in (zg, zh):
            sh("ip -n %s link del zt 2>/dev/null" % n, check_rc=False)
        try:
            os.unlink(os.path.join(resolv_dir, "resolv.conf"))
            os.rmdir(resolv_dir)
        except OSError:
            pass


def main():
    zyva, d, zh, zg, dns6 = sys.argv[1:6]
    try:
        run(zyva, d, zh, zg, dns6 == "on")
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
