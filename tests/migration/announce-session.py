#!/usr/bin/env python3
"""The self-announce of a machine that arrived by migration, end to end.

    announce-session.py ZYVA IMAGE DIR SCENARIO

runs the Xbox board on IMAGE (a guest that halts) as a source and as a
destination in DIR and migrates it over TCP.  Scenario "two_nics": both
sides have two "ne2k_pci" cards, each on a socket back-end in UDP mode
whose peer is this script, with a filter-dump capture.  The destination
must send five reverse-ARP frames from each card (checked with struct:
broadcast, the card's MAC address three times, 0x8035, operation 3,
zeros), in rounds 150, 250 and 350 ms apart after the second, when
the guest runs (the captures' stamps follow the virtual clock); tcpdump -r must read
the same frames from the captures; the trace event names each card; the
source announces nothing.  Scenario "no_nic": the Xbox as it comes, without
a card, migrates and runs with no frame traced.  Prints "PASS" and exits
0, or "FAIL: <what>" and exits 1.  Every wait is bounded.
"""

import importlib.util
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


mt = load("migrate_test", "migrate-test.py")
ss = load("socket_session", os.path.join("..", "net", "socket-session.py"))
Fail, check, check_eq, TIMEOUT = mt.Fail, mt.check, mt.check_eq, mt.TIMEOUT
free_port = mt.free_port

ROUNDS = 5
# Milliseconds between rounds 1-2, 2-3, 3-4 and 4-5.
GAPS_MS = [50, 150, 250, 350]
MACS = ["52:54:00:aa:00:01", "52:54:00:aa:00:02"]
FRAME = struct.Struct("!6s6sHHHBBH6s4s6s4s18s")
LOCALHOST = "127.0.0.1"


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


class Peer(ss.UdpPeer):
    """The far end of one card's UDP back-end."""

    def __init__(self):
        super().__init__()
        self.port = self.sock.getsockname()[1]

    def netdev(self, nid):
        return "socket,id=%s,udp=%s:%d,localaddr=%s:%d" % (nid, LOCALHOST, self.port,
                                                           LOCALHOST, self.local)

    def frames(self, count):
        out = []
        deadline = time.monotonic() + TIMEOUT
        while len(out) < count:
            left = deadline - time.monotonic()
            check(left > 0, "%d of %d frames on port %d" % (len(out), count, self.port))
            self.sock.settimeout(left)
            try:
                out.append(self.sock.recv(65536))
            except socket.timeout:
                pass
        return out

    def pending(self):
        self.sock.setblocking(False)
        try:
            return self.sock.recv(65536)
        except BlockingIOError:
            return None
        finally:
            self.sock.setblocking(True)


class Program(mt.Program):
    """The Xbox board on image, tracing its self-announce to NAME.trace."""

    def __init__(self, zyva, image, d, name, args):
        self.trace_path = os.path.join(d, name + ".trace")
        super().__init__(zyva, d, name, ["-trace", "enable=zyva_announce_self_iter",
                                         "-D", self.trace_path] + args, image=image)
        check(self.c is not None, "the program ended: " + self.stderr())

    def traced(self):
        try:
            with open(self.trace_path) as f:
                return [l.split()[-1] for l in f if "zyva_announce_self_iter" in l]
        except OSError:
            return []

    def migrate(self, uri):
        self.c.ok("migrate", {"uri": uri})
        check_eq(self.wait_migration()["status"], "completed", "migration")

    def finish(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def check_frame(frame, mac, what):
    check_eq(len(frame), 60, what + ": length")
    (dest, src, ethertype, htype, ptype, hlen, plen, oper, sha, spa, tha, tpa,
     pad) = FRAME.unpack(frame)
    check_eq(dest, b"\xff" * 6, what + ": destination")
    for name, got in (("source", src), ("sender", sha), ("target", tha)):
        check_eq(got, mac, what + ": " + name + " hardware address")
    check_eq((ethertype, htype, ptype, hlen, plen, oper), (0x8035, 1, 0x0800, 6, 4, 3),
             what + ": header")
    check_eq((spa, tpa, pad), (bytes(4), bytes(4), bytes(18)), what + ": zeros")


def pcap_records(path):
    """(stamp in microseconds, frame) of each record of a capture."""
    with open(path, "rb") as f:
        data = f.read()
    magic, = struct.unpack_from("<I", data, 0)
    check_eq(magic, 0xa1b2c3d4, path + ": pcap magic")
    out, off = [], 24
    while off < len(data):
        sec, usec, caplen, length = struct.unpack_from("<iIII", data, off)
        off += 16
        out.append((sec * 1000000 + usec, data[off:off + caplen]))
        off += caplen
    return out


def tcpdump_lines(path):
    r = subprocess.run(["tcpdump", "-r", path, "-nn", "-e"], capture_output=True, text=True,
                       timeout=TIMEOUT)
    check(r.returncode == 0, "tcpdump -r %s: %s" % (path, r.stderr))
    return r.stdout.splitlines()


def card_args(peers, tag):
    args = []
    for i, (peer, mac) in enumerate(zip(peers, MACS)):
        nid = "n%d" % i
        args += ["-netdev", peer.netdev(nid),
                 "-device", "ne2k_pci,netdev=%s,mac=%s,romfile=" % (nid, mac),
                 "-object", "filter-dump,id=d%d,netdev=%s,file=%s-%s.pcap" % (i, nid, tag, nid)]
    return args


def two_nics(zyva, image, d, programs):
    src_peers = [Peer(), Peer()]
    dst_peers = [Peer(), Peer()]
    port = free_port()
    dst = Program(zyva, image, d, "dst",
                  card_args(dst_peers, "dst") + ["-incoming", "tcp:%s:%d" % (LOCALHOST, port)])
    programs.append(dst)
    src = Program(zyva, image, d, "src", card_args(src_peers, "src"))
    programs.append(src)
    src.migrate("tcp:%s:%d" % (LOCALHOST, port))

    for peer, mac in zip(dst_peers, MACS):
        for n, frame in enumerate(peer.frames(ROUNDS)):
            check_frame(frame, mac_bytes(mac), "%s frame %d" % (mac, n + 1))
    dst.wait_status("running")
    dst.quit()
    # Every round has run: the trace names each card once a round, in the
    # order of the cards.
    check_eq(dst.traced(), MACS * ROUNDS, "traced cards")

    for i, mac in enumerate(MACS):
        path = os.path.join(d, "dst-n%d.pcap" % i)
        records = pcap_records(path)
        check_eq(len(records), ROUNDS, path + ": records")
        for n, (_, frame) in enumerate(records):
            check_frame(frame, mac_bytes(mac), "%s record %d" % (path, n + 1))
        # The first round goes before the guest runs again, while the
        # virtual clock stands: only the later gaps are whole.  The host
        # clocks behind the realtime and the virtual clock may drift apart
        # by a few parts per million.
        stamps = [s for s, _ in records]
        for n in range(1, ROUNDS - 1):
            gap = stamps[n + 1] - stamps[n]
            check(gap >= GAPS_MS[n] * 1000 * 0.99,
                  "%s: rounds %d and %d %d us apart" % (path, n + 1, n + 2, gap))
        lines = tcpdump_lines(path)
        check_eq(len(lines), ROUNDS, "tcpdump lines: %r" % lines)
        for line in lines:
            check("%s > ff:ff:ff:ff:ff:ff, ethertype Reverse ARP (0x8035), length 60" % mac
                  in line, "tcpdump: %r" % line)
            check("Reverse Request who-is %s tell %s" % (mac, mac) in line,
                  "tcpdump: %r" % line)

    # The source sent nothing of its own.
    for peer in src_peers:
        check_eq(peer.pending(), None, "a frame from the source")
    check_eq(src.traced(), [], "the source's traced cards")


def no_nic(zyva, image, d, programs):
    port = free_port()
    dst = Program(zyva, image, d, "dst", ["-incoming", "tcp:%s:%d" % (LOCALHOST, port)])
    programs.append(dst)
    src = Program(zyva, image, d, "src", [])
    programs.append(src)
    src.migrate("tcp:%s:%d" % (LOCALHOST, port))
    dst.wait_status("running")
    dst.quit()
    check_eq(dst.p.returncode, 0, "the destination's exit status: " + dst.stderr())
    check_eq(dst.traced(), [], "traced cards")


SCENARIOS = {"two_nics": two_nics, "no_nic": no_nic}


def main():
    zyva, image, d, scenario = sys.argv[1:5]
    return mt.zc.run_scenario(lambda programs: SCENARIOS[scenario](zyva, image, d, programs))


if __name__ == "__main__":
    sys.exit(main())
