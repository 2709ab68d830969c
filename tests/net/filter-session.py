#!/usr/bin/env python3
"""Net filters on real TAP links: captures, mirrors and redirectors.

    filter-session.py ZYVA DIR ZH G1 G2 MODE

ZH is the namespace zyva runs in, holding the persistent taps za and zb;
G1 and G2 are two hosts' namespaces that the taps move to once zyva holds
them (10.9.0.1/24 on za, 10.9.0.2/24 on zb).  All traffic stays inside
these namespaces; the character devices are Unix sockets in DIR.

MODE "one": one instance joins za and zb through hub 0.  A filter-dump on
za's back-end records the pings (capinfos and tshark read it); a
filter-mirror copies frames to a python3 reader; a filter-redirector
injects what a python3 writer sends; a filter-buffer holds the traffic
and the pings still cross.  MODE "cross" or "cross-vnet": two instances,
each with one tap, whose redirectors cross over two socket devices; the
pings go from one instance to the other.  MODE "socket": two instances,
each bridging its tap to a socket link on zh's 127.0.0.1 (A listens, B
connects) with a filter-dump on A's socket back-end; B is killed and
started again, and A accepts it again.

Every wait is bounded; pings are counted, never timed.  Prints "PASS" and
exits 0, or "FAIL: <what>" and exits 1.
"""

import os
import socket
import struct
import subprocess
import sys
import types

# The TAP session's helpers: its monitor clients, pings and captures.
HERE = os.path.dirname(os.path.abspath(__file__))
TAP_SESSION = os.path.join(HERE, "tap-session.py")
ts = types.ModuleType("tap_session")
with open(TAP_SESSION) as f:
    exec(compile(f.read(), TAP_SESSION, "exec"), ts.__dict__)

Fail, check, sh, wait_for, ping = ts.Fail, ts.check, ts.sh, ts.wait_for, ts.ping
TIMEOUT = ts.TIMEOUT


def start(zyva, d, ns, name, args):
    zsock = os.path.join(d, name + "-z.sock")
    err = open(os.path.join(d, name + "-err.txt"), "w")
    proc = subprocess.Popen(
        ["ip", "netns", "exec", ns, zyva, "-machine", "none", "-nodefaults", "-display", "none",
         *args, "-zmp", "unix:%s,server=on,wait=off" % zsock],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    # The caller only ends an instance that start returned.
    try:
        wait_for(lambda: os.path.exists(zsock) or proc.poll() is not None, name + "'s monitor")
        check(proc.poll() is None, "%s exited: %s" % (name, open(err.name).read()))
        return proc, ts.Zmp(zsock)
    except BaseException:
        stop(proc)
        raise


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def move_taps(zh, g1, g2):
    for ns, tap, addr in ((g1, "za", "10.9.0.1/24"), (g2, "zb", "10.9.0.2/24")):
        sh("ip -n %s link set %s netns %s" % (zh, tap, ns))
        sh("ip -n %s addr add %s dev %s" % (ns, addr, tap))
        sh("ip -n %s link set %s up" % (ns, tap))


def connect_unix(path):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(TIMEOUT)
    s.connect(path)
    return s


def read_frames(s, count, ether_type):
    """count frames of that type from the stream, each length first."""
    buf, frames = b"", []
    while len(frames) < count:
        while len(buf) >= 4 and len(buf) >= 4 + struct.unpack(">I", buf[:4])[0]:
            n = struct.unpack(">I", buf[:4])[0]
            f, buf = buf[4:4 + n], buf[4 + n:]
            check(n > 0, "an empty frame on the stream")
            if f[12:14] == ether_type.to_bytes(2, "big"):
                frames.append(f)
        if len(frames) >= count:
            break
        chunk = s.recv(65536)
        check(chunk, "the mirror's stream ended")
        buf += chunk
    return frames


def zmp_ok(zmp, command, **args):
    r = zmp.cmd(command, **args)
    check("return" in r, "%s %r: %r" % (command, args, r))


def run_one(zyva, d, zh, g1, g2):
    pcap = os.path.join(d, "a.pcap")
    msock = os.path.join(d, "mirror.sock")
    wsock = os.path.join(d, "writer.sock")
    proc, zmp = start(zyva, d, zh, "one", [
        "-netdev", "tap,id=a,ifname=za", "-netdev", "hubport,id=pa,hubid=0,netdev=a",
        "-netdev", "tap,id=b,ifname=zb", "-netdev", "hubport,id=pb,hubid=0,netdev=b",
        "-object", "filter-dump,id=d,netdev=a,file=%s" % pcap,
        "-chardev", "socket,id=m,path=%s,server=on,wait=off" % msock,
        "-chardev", "socket,id=w,path=%s,server=on,wait=off" % wsock])
    caps = []
    try:
        move_taps(zh, g1, g2)
        check(ping(g1, 3) == 3, "pings across hub 0 with a dump")
        zmp_ok(zmp, "object-del", id="d")
        info = sh("capinfos -E -l '%s'" % pcap).stdout
        check("Ethernet" in info and "65536" in info, "capinfos: %r" % info)
        types = sh("tshark -r '%s' -Y icmp -T fields -e icmp.type 2>/dev/null" % pcap).stdout.split()
        check(types.count("8") >= 3 and types.count("0") >= 3, "icmp in the capture: %r" % types)

        # The mirror streams each frame from za, length first.
        zmp_ok(zmp, "object-add", **{"zom-type": "filter-mirror", "id": "mi",
                                     "props": {"netdev": "a", "outdev": "m"}})
        reader = connect_unix(msock)
        wait_for(lambda: zmp.cmd("zom-get", path="/chardevs/m",
                                 property="connected").get("return") is True,
                 "the mirror's reader")
        frames = ts.numbered_frames(50, b"mirror")
        cap = ts.Capture(g2, "zb", os.path.join(d, "mirrored.pcap"), len(frames), caps)
        ts.send_frames(g1, "za", frames)
        check(read_frames(reader, len(frames), ts.ETH_TYPE) == frames, "mirrored frames")
        check(cap.frames() == frames, "the mirrored frames also went on")
        reader.close()
        # Its reader gone, the link carries on.
        check(ping(g1, 2) == 2, "pings after the mirror's reader left")
        zmp_ok(zmp, "object-del", id="mi")

        # A writer's frames are injected both ways: zb sees them.
        zmp_ok(zmp, "object-add", **{"zom-type": "filter-redirector", "id": "ri",
                                     "props": {"netdev": "a", "indev": "w"}})
        writer = connect_unix(wsock)
        frames = ts.numbered_frames(20, b"inject")
        cap = ts.Capture(g2, "zb", os.path.join(d, "injected.pcap"), len(frames), caps)
        writer.sendall(b"".join(struct.pack(">I", len(f)) + f for f in frames))
        check(cap.frames() == frames, "injected frames on zb")
        check(ping(g1, 2) == 2, "pings pass a redirector without outdev")
        writer.close()
        zmp_ok(zmp, "object-del", id="ri")

        # Held for up to half a second of virtual time, the pings still cross.
        zmp_ok(zmp, "object-add", **{"zom-type": "filter-buffer", "id": "fb",
                                     "props": {"netdev": "a", "interval": 500000}})
        check(ping(g1, 3) == 3, "pings through a filter-buffer")
        zmp_ok(zmp, "object-del", id="fb")
        check(ping(g1, 2) == 2, "pings once the buffer is gone")
    finally:
        ts.end_all(caps)
        stop(proc)


def run_cross(zyva, d, zh, g1, g2, vnet):
    ab = os.path.join(d, "ab.sock")
    ba = os.path.join(d, "ba.sock")
    flag = ",vnet_hdr_support=on" if vnet else ""

    def side(tap, out_chr, in_chr):
        return ["-netdev", "tap,id=t,ifname=%s" % tap,
                "-netdev", "hubport,id=p,hubid=0,netdev=t", *out_chr, *in_chr,
                "-object", "filter-redirector,id=ro,netdev=t,queue=tx,outdev=o" + flag,
                "-object", "filter-redirector,id=ri,netdev=t,queue=rx,indev=i" + flag]

    # A listens on both devices; B connects to them.
    pa, _ = start(zyva, d, zh, "a", side(
        "za", ["-chardev", "socket,id=o,path=%s,server=on,wait=off" % ab],
        ["-chardev", "socket,id=i,path=%s,server=on,wait=off" % ba]))
    pb = None
    try:
        pb, _ = start(zyva, d, zh, "b", side(
            "zb", ["-chardev", "socket,id=o,path=%s" % ba],
            ["-chardev", "socket,id=i,path=%s" % ab]))
        move_taps(zh, g1, g2)
        check(ping(g1, 3) == 3, "pings between two instances through crossing redirectors")
    finally:
        if pb:
            stop(pb)
        stop(pa)


def move_tap(zh, ns, tap, addr, back=False):
    """Moves a persistent tap to ns and configures it, or back to zh."""
    if back:
        sh("ip -n %s link set %s netns %s" % (ns, tap, zh))
        return
    sh("ip -n %s link set %s netns %s" % (zh, tap, ns))
    sh("ip -n %s addr add %s dev %s" % (ns, addr, tap))
    sh("ip -n %s link set %s up" % (ns, tap))


def run_socket(zyva, d, zh, g1, g2):
    pcap = os.path.join(d, "a.pcap")

    def side(tap, link, dump=()):
        return ["-netdev", "tap,id=t,ifname=%s" % tap, "-netdev", "socket,id=s," + link,
                "-netdev", "hubport,id=p0,hubid=0,netdev=t",
                "-netdev", "hubport,id=p1,hubid=0,netdev=s", *dump]

    pa, _ = start(zyva, d, zh, "a", side("za", "listen=127.0.0.1:5000",
                                         ["-object", "filter-dump,id=d,netdev=s,file=" + pcap]))
    pb = None
    try:
        pb, _ = start(zyva, d, zh, "b", side("zb", "connect=127.0.0.1:5000"))
        move_taps(zh, g1, g2)
        check(ping(g1, 3) == 3, "pings across two instances over a socket link")

        # B goes; its tap comes back to zh for the next B, which A accepts.
        stop(pb)
        pb = None
        move_tap(zh, g2, "zb", None, back=True)
        pb, _ = start(zyva, d, zh, "b", side("zb", "connect=127.0.0.1:5000"))
        move_tap(zh, g2, "zb", "10.9.0.2/24")
        check(ping(g1, 3) == 3, "pings once B started again")
    finally:
        if pb:
            stop(pb)
        stop(pa)
    info = sh("capinfos -E -l '%s'" % pcap).stdout
    check("Ethernet" in info and "65536" in info, "capinfos: %r" % info)
    types = sh("tshark -r '%s' -Y icmp -T fields -e icmp.type 2>/dev/null" % pcap).stdout.split()
    check(types.count("8") >= 6 and types.count("0") >= 6, "icmp in the capture: %r" % types)


def main():
    zyva, d, zh, g1, g2, mode = sys.argv[1:7]
    try:
        try:
            if mode == "one":
                run_one(zyva, d, zh, g1, g2)
            elif mode == "socket":
                run_socket(zyva, d, zh, g1, g2)
            else:
                run_cross(zyva, d, zh, g1, g2, mode == "cross-vnet")
        finally:
            for ns, tap in ((g1, "za"), (g2, "zb"), (zh, "za"), (zh, "zb")):
                sh("ip -n %s link del %s 2>/dev/null" % (ns, tap), check_rc=False)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
