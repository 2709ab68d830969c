#!/usr/bin/env python3
"""A zyva session joining two Linux hosts through two TAP back-ends on hub 0.

    tap-session.py ZYVA DIR ZH G1 G2 [netdev]

ZH is the namespace zyva runs in, holding the persistent taps za and zb;
G1 and G2 are two hosts' namespaces that the taps move to once zyva holds
them (10.9.0.1/24 on za, 10.9.0.2/24 on zb).  With "netdev" the link is
built from -netdev tap and -netdev hubport instead of -net tap.  All traffic stays inside
these namespaces.  Every wait is bounded; pings are counted, never timed.
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.
"""

import json
import os
import re
import socket
import subprocess
import sys
import time

TIMEOUT = 20.0
ETH_TYPE = 0x88B5  # local experimental


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def sh(cmd, timeout=30, check_rc=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=timeout)
    if check_rc and r.returncode != 0:
        raise Fail("%s: %s%s" % (cmd, r.stdout, r.stderr))
    return r


def end_all(procs):
    """Ends those of procs that still run, each reaped."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def wait_for(cond, what):
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise Fail("timed out waiting for " + what)


class Hmp:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.settimeout(TIMEOUT)
        self.s.connect(path)
        self.read()

    def read(self):
        data = b""
        while not data.endswith(b"(zyva) "):
            chunk = self.s.recv(65536)
            if not chunk:
                raise Fail("monitor closed")
            data += chunk
        return data

    def __call__(self, line):
        self.s.sendall(line.encode() + b"\n")
        out = self.read().decode()
        # The line editor echoes the line, however it draws it, up to the
        # line end of the Enter; the answer follows.
        out = out.split("\r\n", 1)[1] if "\r\n" in out else out
        return out[: -len("(zyva) ")].replace("\r\n", "\n")


class Zmp:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.settimeout(TIMEOUT)
        self.s.connect(path)
        self.buf = b""
        greeting = self.recv()
        check("ZMP" in greeting, "greeting %r" % greeting)
        check("return" in self.cmd("zmp_capabilities"), "capabilities")

    def recv(self):
        while b"\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise Fail("machine protocol closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def cmd(self, command, **args):
        req = {"execute": command}
        if args:
            req["arguments"] = args
        self.s.sendall(json.dumps(req).encode() + b"\n")
        while True:
            msg = self.recv()
            if "return" in msg or "error" in msg:
                return msg


def ping(ns, count, size=56, wait=5):
    r = sh("ip netns exec %s ping -n -c %d -s %d -W %d -i 0.2 10.9.0.2" % (ns, count, size, wait),
           timeout=count * (wait + 1) + 10, check_rc=False)
    m = re.search(r"(\d+) received", r.stdout)
    check(m, "ping output %r" % r.stdout)
    return int(m.group(1))


class Capture:
    """tcpdump -w in a namespace, started and known to listen; added to
    procs, whose owner ends it if the session fails before frames()."""

    def __init__(self, ns, ifname, path, count, procs):
        self.path = path
        self.p = subprocess.Popen(
            ["ip", "netns", "exec", ns, "tcpdump", "-U", "-n", "-i", ifname, "-w", path, "-c",
             str(count), "ether proto 0x%x" % ETH_TYPE],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        procs.append(self.p)
        line = self.p.stderr.readline()
        check("listening" in line, "tcpdump: %r" % line)

    def frames(self):
        try:
            self.p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        from scapy.all import rdpcap
        return [bytes(p) for p in rdpcap(self.path)] if os.path.getsize(self.path) > 24 else []

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            self.p.wait(timeout=TIMEOUT)


def numbered_frames(count, tag):
    frames = []
    for i in range(count):
        payload = b"%s %05d " % (tag, i)
        payload += bytes(range(256))[: 64 - len(payload)]
        frames.append(b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" +
                      ETH_TYPE.to_bytes(2, "big") + payload)
    return frames


def send_frames(ns, ifname, frames):
    code = ("import sys\n"
            "from scapy.all import sendp, Raw\n"
            "frames = [bytes.fromhex(l) for l in sys.stdin.read().split()]\n"
            "sendp([Raw(f) for f in frames], iface=%r, verbose=False)\n" % ifname)
    r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", code],
                       input="\n".join(f.hex() for f in frames), capture_output=True, text=True,
                       timeout=60)
    check(r.returncode == 0, "sendp: %s" % r.stderr)


NET_ARGS = ["-net", "tap,ifname=za", "-net", "tap,ifname=zb"]
NET_LISTING = ("hub 0\n"
               " \\ hub0port1: tap.1: index=0,type=tap,tap: ifname=zb\n"
               " \\ hub0port0: tap.0: index=0,type=tap,tap: ifname=za\n")
NETDEV_ARGS = ["-netdev", "tap,id=a,ifname=za", "-netdev", "hubport,id=pa,hubid=0,netdev=a",
               "-netdev", "tap,id=b,ifname=zb", "-netdev", "hubport,id=pb,hubid=0,netdev=b"]
NETDEV_LISTING = ("hub 0\n"
                  " \\ pb: b: index=0,type=tap,tap: ifname=zb\n"
                  " \\ pa: a: index=0,type=tap,tap: ifname=za\n")


def run(zyva, d, zh, g1, g2, netdev):
    msock = os.path.join(d, "m.sock")
    zsock = os.path.join(d, "z.sock")
    err = open(os.path.join(d, "err.txt"), "w")
    proc = subprocess.Popen(
        ["ip", "netns", "exec", zh, zyva, "-machine", "none", "-nodefaults", "-display", "none",
         *(NETDEV_ARGS if netdev else NET_ARGS),
         "-monitor", "unix:%s,server=on,wait=off" % msock,
         "-zmp", "unix:%s,server=on,wait=off" % zsock],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    procs = [proc]
    try:
        wait_for(lambda: os.path.exists(msock) and os.path.exists(zsock), "the monitors")
        hmp = Hmp(msock)
        port0 = "pa" if netdev else "hub0port0"
        listing = hmp("info network")
        check(listing == (NETDEV_LISTING if netdev else NET_LISTING),
              "info network: %r" % listing)

        # zyva holds the taps; they move to the two hosts.
        for ns, tap, addr in ((g1, "za", "10.9.0.1/24"), (g2, "zb", "10.9.0.2/24")):
            sh("ip -n %s link set %s netns %s" % (zh, tap, ns))
            sh("ip -n %s addr add %s dev %s" % (ns, addr, tap))
            sh("ip -n %s link set %s up" % (ns, tap))

        check(ping(g1, 3) == 3, "pings across hub 0")
        check(hmp("set_link %s off" % port0) == "", "set_link off")
        check(ping(g1, 2, wait=1) == 0, "pings with the port down")
        check(hmp("set_link %s on" % port0) == "", "set_link on")
        check(ping(g1, 3) == 3, "pings with the port up again")

        # Frames arrive intact and in order.
        frames = numbered_frames(200, b"order")
        cap = Capture(g2, "zb", os.path.join(d, "order.pcap"), len(frames), procs)
        send_frames(g1, "za", frames)
        got = cap.frames()
        check(got == frames, "%d of 200 frames, in order and intact: %s" %
              (len(got), got == frames[: len(got)]))

        # Writes to an interface that is down fail; the link survives them.
        sh("ip -n %s link set zb down" % g2)
        send_frames(g1, "za", numbered_frames(5, b"down"))
        check(ping(g1, 1, wait=1) == 0, "pings to a down interface")
        sh("ip -n %s link set zb up" % g2)
        frames = numbered_frames(20, b"after")
        cap = Capture(g2, "zb", os.path.join(d, "after.pcap"), len(frames), procs)
        send_frames(g1, "za", frames)
        check(cap.frames() == frames, "frames once the interface is up again")

        # A frame longer than a buffer is dropped, not cut.
        for ns, tap in ((g1, "za"), (g2, "zb")):
            sh("ip -n %s link set %s mtu 9000" % (ns, tap))
        big = [b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x01" + ETH_TYPE.to_bytes(2, "big") +
               b"big" + bytes(2000)]
        small = numbered_frames(1, b"small")
        cap = Capture(g2, "zb", os.path.join(d, "big.pcap"), 1, procs)
        send_frames(g1, "za", big + small)
        check(cap.frames() == small, "the long frame is dropped whole")
        check(ping(g1, 2, size=2000, wait=1) == 0, "2000-byte pings over MTU 9000")
        check(ping(g1, 2) == 2, "small pings after the long ones")

        zmp = Zmp(zsock)
        for i in range(2):
            r = zmp.cmd("netdev_add", type="tap", id="t2", ifname="zc")
            check("return" in r, "netdev_add t2 (%d): %r" % (i, r))
            check("t2: index=0,type=tap,tap: ifname=zc\n" in hmp("info network"), "t2 listed")
            r = zmp.cmd("netdev_del", id="t2")
            check("return" in r, "netdev_del t2 (%d): %r" % (i, r))
        r = zmp.cmd("query-rx-filter")
        check(r.get("return") == [], "query-rx-filter: %r" % r)
        r = zmp.cmd("set_link", name="nope", up=False)
        check(r.get("error", {}).get("class") == "DeviceNotFound", "set_link nope: %r" % r)
        r = zmp.cmd("netdev_add", type="tap", id="t3", ifname="")
        check("return" in r, "netdev_add with an empty ifname: %r" % r)
        m = re.search(r"^t3: index=0,type=tap,tap: ifname=(\S+)\n", hmp("info network"), re.M)
        check(m, "t3 listed with the kernel's name")
        # An interface that another back-end holds fails to open.
        out = hmp("netdev_add tap,id=t4,ifname=%s" % m.group(1))
        check(out == "tap: TUNSETIFF: Device or resource busy\n"
                     "Device 'tap' could not be initialized\n", "busy tap: %r" % out)
        check(hmp("netdev_del t3") == "", "netdev_del t3")
    finally:
        end_all(procs)
        for ns, tap in ((g1, "za"), (g2, "zb"), (zh, "za"), (zh, "zb")):
            sh("ip -n %s link del %s 2>/dev/null" % (ns, tap), check_rc=False)


def main():
    zyva, d, zh, g1, g2 = sys.argv[1:6]
    try:
        run(zyva, d, zh, g1, g2, sys.argv[6:7] == ["netdev"])
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
