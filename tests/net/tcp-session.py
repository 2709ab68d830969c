#!/usr/bin/env python3
"""TCP through the "user" stack between a Linux guest and host servers.

    tcp-session.py ZYVA DIR ZH ZG

ZH is the host's namespace: zyva and the host's servers run there on
127.0.0.1, its only interface being lo.  ZG is the guest's: the tap zt
moves there once zyva holds it, so 10.0.2.0/24 exists only on that tap.
Nothing can reach any other address.  Every wait is bounded.  Prints
"PASS" and exits 0, or "FAIL: <what>" and exits 1.
"""

import errno
import hashlib
import os
import re
import subprocess
import sys
import time

from usernet import PY, Server, check, clean_up, main, sh, start_zyva, wait_for


# An HTTP server on ADDR PORT serving DIR, logging clients to stderr.
HTTP = """
import functools, http.server, sys
h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
s = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), h)
print("ready", flush=True)
s.serve_forever()
"""

# An anonymous FTP server on ADDR PORT serving DIR.
FTPD = """
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.ERROR)
a = DummyAuthorizer()
a.add_anonymous(sys.argv[3])
FTPHandler.authorizer = a
s = FTPServer((sys.argv[1], int(sys.argv[2])), FTPHandler)
print("ready", flush=True)
s.serve_forever()
"""

# Lists and fetches through ftplib: HOST PORT PASSIVE(0/1) NAME.
FTP = """
import ftplib, hashlib, sys
f = ftplib.FTP()
f.connect(sys.argv[1], int(sys.argv[2]), timeout=20)
f.login()
f.set_pasv(sys.argv[3] == "1")
names = f.nlst()
data = bytearray()
f.retrbinary("RETR " + sys.argv[4], data.extend)
f.quit()
print(" ".join(sorted(names)), hashlib.sha256(data).hexdigest())
"""

# Connects to HOST PORT, sends TEXT, prints what comes back until EOF or
# LEN bytes.
TALK = """
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=15)
want = int(sys.argv[4])
got = b""
try:
    s.sendall(sys.argv[3].encode("latin-1").decode("unicode_escape").encode("latin-1"))
    while len(got) < want:
        b = s.recv(65536)
        if not b:
            break
        got += b
except (ConnectionResetError, BrokenPipeError):
    print("RESET")
    sys.exit(0)
print(repr(got))
"""

# Accepts one connection on ADDR PORT, prints its first line (repr) and,
# with a reply, sends it.
LINE = """
import socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sys.argv[1], int(sys.argv[2])))
l.listen(1)
l.settimeout(20)
print("ready", flush=True)
c, peer = l.accept()
c.settimeout(20)
got = b""
while not (got.endswith(b"\\n") or got.endswith(b"\\0")):
    b = c.recv(4096)
    if not b:
        break
    got += b
print(repr(got), flush=True)
if len(sys.argv) > 3:
    c.sendall(sys.argv[3].encode())
c.close()
"""

# Connects to HOST PORT and prints the error number (0 for success).
CONNECT = """
import socket, sys
s = socket.socket()
s.settimeout(15)
print(s.connect_ex((sys.argv[1], int(sys.argv[2]))))
"""

# Holds a connection open to HOST PORT until killed.
HOLD = """
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=15)
print("ready", flush=True)
time.sleep(60)
"""

# A listener in the guest: accepts one connection on PORT and prints "got".
ACCEPT = """
import socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("0.0.0.0", int(sys.argv[1])))
l.listen(1)
l.settimeout(20)
print("ready", flush=True)
c, peer = l.accept()
print("got", peer[0], flush=True)
"""

REC_SH = """#!/bin/sh
[ "$1" = bound ] || exit 0
ip addr add "$ip/$mask" dev "$interface"
ip route add default via "$router"
"""


def in_ns(ns, cmd, timeout=60, check_rc=True):
    return sh("ip netns exec %s %s" % (ns, cmd), timeout=timeout, check_rc=check_rc)


def py(ns, code, *args, timeout=60):
    quoted = " ".join("'%s'" % a for a in args)
    return in_ns(ns, "%s -c '%s' %s" % (PY, code.replace("'", "'\\''"), quoted),
                 timeout=timeout, check_rc=False)


def run(zyva, d, zh, zg):
    procs = []
    servers = []

    def serve(ns, code, *args, **kw):
        s = Server(ns, code, *args, **kw)
        servers.append(s)
        return s

    try:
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
        fwww = os.path.join(d, "fwd")
        os.makedirs(fwww)
        with open(os.path.join(fwww, "index.html"), "w") as f:
            f.write("forwarded index\n")
        ftp_dir = os.path.join(d, "ftp")
        os.makedirs(ftp_dir)
        ftp_blob = os.urandom(300000)
        with open(os.path.join(ftp_dir, "data.bin"), "wb") as f:
            f.write(ftp_blob)
        with open(os.path.join(ftp_dir, "note.txt"), "w") as f:
            f.write("hi\n")
        ftp_sum = hashlib.sha256(ftp_blob).hexdigest()

        serve(zh, HTTP, "127.0.0.1", "8000", www)
        # The guest-forward channel's peer must listen before zyva starts.
        serve(zh, HTTP, "127.0.0.1", "9000", fwww)

        pcap = os.path.join(d, "user.pcap")
        hmp = start_zyva(
            zyva, d, zh, zg,
            "user,id=u,hostfwd=tcp:127.0.0.1:5555-:8080,hostfwd=tcp:127.0.0.1:2121-:21,"
            "guestfwd=tcp:10.0.2.100:80-tcp:127.0.0.1:9000,guestfwd=tcp:10.0.2.101:7-cmd:cat",
            procs)
        rec = os.path.join(d, "rec.sh")
        with open(rec, "w") as f:
            f.write(REC_SH)
        os.chmod(rec, 0o755)
        in_ns(zg, "udhcpc -i zt -f -q -n -s %s" % rec)

        # A 16 MiB download from the host's server.
        r = in_ns(zg, "sh -c 'curl -s --noproxy \"*\" --max-time 120 "
                  "http://10.0.2.2:8000/blob | sha256sum'", timeout=150)
        check(r.stdout.split()[0] == hashlib.sha256(blob).hexdigest(),
              "curl of the blob: %r" % r.stdout)

        # A closed host port is refused at once.
        start = time.monotonic()
        r = in_ns(zg, "curl -sS --noproxy '*' --max-time 20 http://10.0.2.2:8001/",
                  check_rc=False)
        check(r.returncode == 7 and time.monotonic() - start < 10,
              "curl of a closed port: %d %r" % (r.returncode, r.stderr))

        # Host forward: a host client reaches the guest's server, which sees
        # 10.0.2.2; the SYN it got carried MSS 1460.
        dump = subprocess.Popen(
            ["ip", "netns", "exec", zg, "timeout", "30", "tcpdump", "-l", "-n", "-v", "-i",
             "zt", "-c", "1", "tcp[tcpflags] & tcp-syn != 0 and dst port 8080"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(dump)
        line = dump.stderr.readline()
        check("listening on" in line, "tcpdump: %r" % line)
        gweb = serve(zg, HTTP, "0.0.0.0", "8080", gwww)
        r = in_ns(zh, "curl -s --noproxy '*' --max-time 20 http://127.0.0.1:5555/")
        check(r.stdout == "guest index\n", "curl through the host forward: %r" % r.stdout)
        syn, _ = dump.communicate(timeout=40)
        check(re.search(r"10\.0\.2\.2\.\d+ > 10\.0\.2\.15\.8080", syn) and "mss 1460" in syn,
              "the forwarded SYN: %r" % syn)
        gweb.stop()
        log = gweb.p.stderr.read()
        check(re.search(r"^10\.0\.2\.2 - - .*GET / ", log, re.M),
              "the guest server's log: %r" % log)

        # The guest-forward channel and the command channel.
        r = in_ns(zg, "curl -s --noproxy '*' --max-time 20 http://10.0.2.100/")
        check(r.stdout == "forwarded index\n", "curl through the channel: %r" % r.stdout)
        r = py(zg, TALK, "10.0.2.101", "7", "echo me", "7")
        check(r.stdout.strip() == "b'echo me'", "cmd:cat: %r %r" % (r.stdout, r.stderr))

        # Active FTP from the guest to the host's server on port 21.
        serve(zh, FTPD, "127.0.0.1", "21", ftp_dir)
        r = py(zg, FTP, "10.0.2.2", "21", "0", "data.bin")
        check(r.stdout.strip() == "data.bin note.txt " + ftp_sum,
              "active FTP from the guest: %r %r" % (r.stdout, r.stderr))
        # Passive FTP from the host to the guest's server, through 2121.
        serve(zg, FTPD, "0.0.0.0", "21", ftp_dir)
        r = py(zh, FTP, "127.0.0.1", "2121", "1", "data.bin")
        check(r.stdout.strip() == "data.bin note.txt " + ftp_sum,
              "passive FTP to the guest: %r %r" % (r.stdout, r.stderr))

        # Throughput both ways.
        iperf = subprocess.Popen(["ip", "netns", "exec", zh, "iperf3", "-s", "-B", "127.0.0.1"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(iperf)
        wait_for(lambda: py(zh, CONNECT, "127.0.0.1", "5201").stdout.strip() == "0",
                 "the iperf3 server")
        for reverse in ("", "-R"):
            r = in_ns(zg, "iperf3 -c 10.0.2.2 -t 2 %s" % reverse, timeout=60, check_rc=False)
            check(r.returncode == 0 and "receiver" in r.stdout,
                  "iperf3 %s: %r %r" % (reverse, r.stdout[-300:], r.stderr))

        # From here on every frame is captured whole.
        check(hmp("object_add filter-dump,id=dump,netdev=u,file=%s" % pcap) == "",
              "the capture")

        # A host without a route draws ICMP host unreachable quoting the SYN.
        sh("ip -n %s route add unreachable 198.51.100.0/24" % zh)
        r = py(zg, CONNECT, "198.51.100.1", "80")
        check(r.stdout.strip() == str(errno.EHOSTUNREACH),
              "connect to an unreachable host: %r %r" % (r.stdout, r.stderr))

        # Application emulation.
        dcc = serve(zh, LINE, "127.0.0.1", "6667")
        acc = serve(zg, ACCEPT, "5000")
        r = py(zg, TALK, "10.0.2.2", "6667",
               r"PRIVMSG bob :\x01DCC SEND notes.txt 167772687 5000 1234\x01\r\n", "0")
        line = dcc.output()
        m = re.search(r"DCC SEND notes\.txt 2130706433 (\d+) 1234\\x01\\n'", line)
        check(m, "DCC line: %r" % line)
        py(zh, TALK, "127.0.0.1", m.group(1), "", "0")
        check(acc.output().strip() == "got 10.0.2.2", "DCC connection")

        ident = serve(zh, LINE, "127.0.0.1", "113", "reply\r\n")
        r = py(zg, TALK, "10.0.2.2", "113", r"6193, 23\r\n", "7")
        check(ident.output().strip() == repr(b"6193,23\r\n"), "ident without a match")
        check(r.stdout.strip() == repr(b"reply\r\n"), "ident reply: %r" % r.stdout)
        # Nothing listens on the host: the stack accepts these itself.
        for port in ("513", "514"):
            r = py(zg, TALK, "10.0.2.2", port, "x", "0")
            check(r.stdout.strip() == "b''", "port %s accepted: %r" % (port, r.stderr[-200:]))
        flood = serve(zh, LINE, "127.0.0.1", "113")
        r = py(zg, TALK, "10.0.2.2", "113", "7" * 20000, "1")
        check(r.stdout.strip() in ("RESET", "b''"), "ident flood: %r %r" % (r.stdout, r.stderr))
        flood.stop()

        ksh = serve(zh, LINE, "127.0.0.1", "544")
        py(zg, TALK, "10.0.2.2", "544", r"1023\x00", "0")
        line = ksh.output()
        check(re.fullmatch(r"b'\d+\\x00'\n", line), "kshell: %r" % line)

        # The table shows the forwards and a live connection.
        hold = serve(zg, HOLD, "10.0.2.2", "8000")
        # The guest's connect returns at the SYN-ACK; the stack takes its
        # ACK when the main loop next reads the guest's frames.
        established = r"TCP\[ESTABLISHED\] +\d+ +10\.0\.2\.15 +\d+ +10\.0\.2\.2  8000"
        deadline = time.monotonic() + 20
        info = hmp("info usernet")
        while not re.search(established, info) and time.monotonic() < deadline:
            time.sleep(0.05)
            info = hmp("info usernet")
        check(re.search(r"TCP\[HOST_FORWARD\] +\d+ +127\.0\.0\.1  5555 +10\.0\.2\.15  8080", info),
              "host forward row: %r" % info)
        check(re.search(established, info), "established row: %r" % info)
        hold.stop()

        # Rules added and removed on the monitor.
        check(hmp("hostfwd_add tcp:127.0.0.1:5556-:8080") == "", "hostfwd_add")
        gweb = serve(zg, HTTP, "0.0.0.0", "8080", gwww)
        r = in_ns(zh, "curl -s --noproxy '*' --max-time 20 http://127.0.0.1:5556/")
        check(r.stdout == "guest index\n", "curl through the added rule: %r" % r.stdout)
        out = hmp("hostfwd_remove tcp:127.0.0.1:5556")
        check(out == "host forwarding rule for tcp:127.0.0.1:5556 removed\n",
              "hostfwd_remove: %r" % out)
        r = in_ns(zh, "curl -s --noproxy '*' --max-time 5 http://127.0.0.1:5556/", check_rc=False)
        check(r.returncode == 7, "curl after the removal: %d" % r.returncode)
        gweb.stop()

        # Every segment the stack sent carries a valid checksum.
        hmp("object_del dump")
        bad = sh("tshark -n -r %s -o tcp.check_checksum:TRUE -Y "
                 "'ip.dst == 10.0.2.15 && tcp.checksum.status == 0'" % pcap, timeout=120)
        good = sh("tshark -n -r %s -o tcp.check_checksum:TRUE -Y "
                  "'ip.dst == 10.0.2.15 && tcp.checksum.status == 1'" % pcap, timeout=120)
        check(bad.stdout.strip() == "" and good.stdout.count("\n") > 20,
              "checksums: %r, %d good" % (bad.stdout[:300], good.stdout.count("\n")))
        icmp = sh("tshark -n -r %s -o tcp.check_checksum:TRUE -Y 'icmp.type == 3 && "
                  "icmp.code == 1 && ip.dst == 198.51.100.1 && tcp.flags == 0x002 && "
                  "tcp.dstport == 80 && "
                  "tcp.checksum.status == 1'" % pcap, timeout=120)
        check("Host unreachable" in icmp.stdout, "ICMP quoting the SYN: %r" % icmp.stdout)
    finally:
        for s in servers:
            s.stop()
        clean_up(procs, zh, zg)


if __name__ == "__main__":
    sys.exit(main(run))
