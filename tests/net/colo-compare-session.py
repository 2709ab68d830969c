#!/usr/bin/env python3
"""The colo-compare object in the program, fed by this script.

    colo-compare-session.py ZYVA DIR SCENARIO

The program runs the empty machine with an iothread and three socket
character devices p, s and o that connect (reconnect=1) to servers this
script listens on at 127.0.0.1; scapy builds the frames written into p
(the primary's) and s (the secondary's), and o is read back.  Frames are
framed as on the stream back-ends: be32 length, with vnet_hdr_support a
be32 vnet header length, then the bytes.

Scenarios:
  compare    identical TCP; 1000 bytes against 2 x 500; a pure ACK waiting
             for any secondary packet; UDP differing in the IPv4 id, and in
             one payload byte ("packet different"); an ICMP reply waiting
             behind other secondary packets; ARP and IPv6 from either side;
             TCP too short for its header;
  vnet       the same TCP cases behind a 12-byte vnet header: every output
             frame carries the vnet header length word;
  oversized  a 69633-byte frame ends only its own input;
  finalize   object_del sends the queued primary packets out;
  exit       so does the program's end;
  old        the machine running: a primary UDP datagram and a TCP SYN that
             the secondary never matches leave once they are 3 s old, and
             the secondary's late copy of the SYN does not hold up what
             follows on its connection;
  refusals   completions that fail, each with its message.

What must stay queued is checked behind a barrier: a pure ACK of a fresh
connection into p, then a segment of that connection into s; once the ACK
leaves o, both inputs have been handled up to there.  The scenarios that
check what stays queued run the machine stopped (-S): its virtual clock,
which paces the check for old packets, then stands still, so nothing
leaves for being old however slow the host.  Every wait is bounded.
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.
"""

import os
import select
import socket
import struct
import subprocess
import sys
import time

from scapy.all import ARP, ICMP, IP, IPv6, TCP, UDP, Ether, Raw

TIMEOUT = 60.0
PRI_MAC, SEC_MAC = "52:54:00:00:00:01", "52:54:00:00:00:02"
CLIENT, GUEST = "10.0.0.1", "10.0.0.2"
VNET_LEN = 12


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def tcp(sport, seq, payload=b"", ack=1000, flags="PA", dport=80, **ip):
    return bytes(Ether(src=PRI_MAC, dst=SEC_MAC) / IP(src=GUEST, dst=CLIENT, **ip) /
                 TCP(sport=sport, dport=dport, seq=seq, ack=ack, flags=flags) / Raw(payload))


def udp(sport, payload, **ip):
    return bytes(Ether(src=PRI_MAC, dst=SEC_MAC) / IP(src=GUEST, dst=CLIENT, **ip) /
                 UDP(sport=sport, dport=53) / Raw(payload))


def icmp_reply(seq, payload):
    return bytes(Ether(src=PRI_MAC, dst=SEC_MAC) / IP(src=GUEST, dst=CLIENT) /
                 ICMP(type=0, id=7, seq=seq) / Raw(payload))


def data(n, salt=0):
    return bytes((i * 7 + salt) & 0xFF for i in range(n))


class Rig:
    """The program with its three connected devices."""

    def __init__(self, zyva, d, name, vnet=False, extra=("-S",)):
        self.d, self.name, self.vnet = d, name, vnet
        self.servers = {}
        for dev in "pso":
            srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            srv.bind(("127.0.0.1", 0))
            srv.listen(1)
            self.servers[dev] = srv
        args = ["-object", "iothread,id=t"]
        for dev, srv in self.servers.items():
            args += ["-chardev", "socket,id=%s,host=127.0.0.1,port=%d,reconnect=1" % (
                dev, srv.getsockname()[1])]
        compare = "colo-compare,id=c,primary_in=p,secondary_in=s,outdev=o,iothread=t"
        if vnet:
            compare += ",vnet_hdr_support=on"
        args += ["-object", compare, "-monitor", "unix:m.sock,server=on,wait=off"]
        self.err_path = os.path.join(d, name + "-err.txt")
        self.out_buf = b""
        self.conns = {}
        self.mon = None
        self.barriers = 0
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [zyva, "-machine", "none", "-nodefaults", "-display", "none",
                 "-trace", "colo_compare_main"] + args + list(extra),
                cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        # The caller only finishes a rig that was made.
        try:
            self.connect()
        except BaseException:
            self.finish()
            raise

    def connect(self):
        for dev, srv in self.servers.items():
            srv.settimeout(TIMEOUT)
            try:
                self.conns[dev], _ = srv.accept()
            except socket.timeout:
                raise Fail("%s never connected: %s" % (dev, self.stderr()))
            self.conns[dev].settimeout(TIMEOUT)
        # Accepted here is not yet connected there: until the program has
        # seen its connection, a device drops what is written to it.
        deadline = time.monotonic() + TIMEOUT
        while True:
            lines = self.hmp("info chardev").splitlines()
            if all(any(l.startswith(dev + ":") and "disconnected" not in l for l in lines)
                   for dev in "pso"):
                break
            check(time.monotonic() < deadline, "devices not connected: %r" % lines)
            time.sleep(0.05)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def framed(self, frame):
        if self.vnet:
            return struct.pack(">II", len(frame) + VNET_LEN, VNET_LEN) + bytes(VNET_LEN) + frame
        return struct.pack(">I", len(frame)) + frame

    def pri(self, *frames):
        self.conns["p"].sendall(b"".join(self.framed(f) for f in frames))

    def sec(self, *frames):
        self.conns["s"].sendall(b"".join(self.framed(f) for f in frames))

    def read_out(self, timeout=TIMEOUT):
        """One frame from o, without its vnet header."""
        want = 8 if self.vnet else 4
        deadline = time.monotonic() + timeout
        while True:
            if len(self.out_buf) >= want:
                (length,) = struct.unpack(">I", self.out_buf[:4])
                if len(self.out_buf) >= want + length:
                    frame = self.out_buf[want:want + length]
                    if self.vnet:
                        (vlen,) = struct.unpack(">I", self.out_buf[4:8])
                        check(vlen == VNET_LEN, "vnet header length word %d" % vlen)
                        check(frame[:VNET_LEN] == bytes(VNET_LEN), "vnet header bytes")
                        frame = frame[VNET_LEN:]
                    self.out_buf = self.out_buf[want + length:]
                    return frame
            left = deadline - time.monotonic()
            check(left > 0, "o: no frame in time: %s" % self.stderr()[-2000:])
            r, _, _ = select.select([self.conns["o"]], [], [], left)
            if r:
                chunk = self.conns["o"].recv(1 << 20)
                check(chunk, "o closed: %s" % self.stderr()[-2000:])
                self.out_buf += chunk

    def barrier(self):
        """The frames o gives before the barrier's ACK leaves."""
        self.barriers += 1
        marker = tcp(40000 + self.barriers, 1, flags="A")
        self.pri(marker)
        self.sec(tcp(40000 + self.barriers, 1, data(10)))
        frames = []
        while True:
            f = self.read_out()
            if f == marker:
                return frames
            frames.append(f)

    def expect(self, frames, what):
        got = self.barrier()
        check(got == frames, "%s: got %d frames %r, want %d" % (
            what, len(got), [g[:60].hex() for g in got], len(frames)))

    def hmp(self, line):
        if self.mon is None:
            deadline = time.monotonic() + TIMEOUT
            while True:
                self.mon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    self.mon.connect(os.path.join(self.d, "m.sock"))
                    break
                except OSError:
                    self.mon.close()
                    check(time.monotonic() < deadline, "no monitor")
                    time.sleep(0.05)
            self.mon.settimeout(TIMEOUT)
            self.hmp_read()
        self.mon.sendall(line.encode() + b"\n")
        return self.hmp_read()

    def hmp_read(self):
        seen = b""
        try:
            while not seen.endswith(b"(zyva) "):
                chunk = self.mon.recv(65536)
                check(chunk, "monitor closed")
                seen += chunk
        except socket.timeout:
            raise Fail("monitor: no prompt after %r" % seen)
        return seen.decode(errors="replace")

    def wait_stderr(self, text):
        deadline = time.monotonic() + TIMEOUT
        while text not in self.stderr():
            check(self.proc.poll() is None, "ended: %s" % self.stderr())
            check(time.monotonic() < deadline, "no %r: %s" % (text, self.stderr()))
            time.sleep(0.05)

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for c in list(self.conns.values()) + list(self.servers.values()):
            c.close()
        if self.mon:
            self.mon.close()


def tcp_cases(rig):
    # Identical segments leave once, whatever the order of arrival.
    same = tcp(1001, 5000, data(300))
    rig.sec(same)
    rig.pri(same)
    rig.expect([same], "identical TCP")

    # 1000 bytes against 2 x 500: released once, when the second half
    # matched too.
    big = tcp(1002, 9000, data(1000))
    rig.pri(big)
    rig.sec(tcp(1002, 9000, data(1000)[:500]))
    rig.expect([], "1000 against the first 500")
    rig.sec(tcp(1002, 9500, data(1000)[500:]))
    rig.expect([big], "1000 against 2 x 500")
    # The next segment of that connection frees the already compared
    # second half and is compared itself.
    nxt = tcp(1002, 10000, data(20, 3))
    rig.pri(nxt)
    rig.sec(nxt)
    rig.expect([nxt], "the segment after the split one")

    # A different payload stays.
    rig.pri(tcp(1003, 100, data(50)))
    rig.sec(tcp(1003, 100, data(50, 1)))
    rig.expect([], "different TCP payloads")

    # Ranges that sequence numbers put past a payload's end are no match:
    # 1000 primary bytes end before the end of 200 secondary ones that
    # start 900 later.
    rig.pri(tcp(1007, 100, data(1000)))
    rig.sec(tcp(1007, 1000, data(200)))
    rig.expect([], "a range past the secondary payload")


def compare(zyva, d):
    rig = Rig(zyva, d, "compare")
    try:
        tcp_cases(rig)

        # A pure ACK waits for any secondary packet of its connection.
        pure = tcp(1004, 700, flags="A")
        rig.pri(pure)
        rig.expect([], "pure ACK alone")
        rig.sec(tcp(1004, 700, data(5)))
        rig.expect([pure], "pure ACK with a secondary packet")

        # UDP: the IPv4 header does not count, one payload byte does.
        rig.pri(udp(2001, data(64), id=1, ttl=64))
        rig.sec(udp(2001, data(64), id=2, ttl=63))
        rig.expect([udp(2001, data(64), id=1, ttl=64)], "UDP differing in the IPv4 id")
        rig.pri(udp(2002, data(64)))
        rig.sec(udp(2002, data(64)[:63] + b"\xff"))
        rig.expect([], "UDP differing in one payload byte")
        rig.wait_stderr("packet different")

        # ICMP shares one connection: the reply waits behind others.
        reply = icmp_reply(1, data(32))
        rig.pri(reply)
        rig.sec(icmp_reply(2, data(32)), icmp_reply(3, data(32, 9)))
        rig.expect([], "ICMP reply without its twin")
        rig.sec(reply)
        rig.expect([reply], "ICMP reply with its twin")

        # Not IPv4: out at once from the primary, dropped from the
        # secondary.
        arp_p = bytes(Ether(src=PRI_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(psrc=GUEST, pdst=CLIENT))
        arp_s = bytes(Ether(src=SEC_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(psrc=GUEST, pdst=CLIENT))
        v6_p = bytes(Ether(src=PRI_MAC, dst=SEC_MAC) / IPv6(src="fe80::1", dst="fe80::2") /
                     UDP(sport=1, dport=2) / Raw(b"p"))
        v6_s = bytes(Ether(src=SEC_MAC, dst=PRI_MAC) / IPv6(src="fe80::1", dst="fe80::2") /
                     UDP(sport=1, dport=2) / Raw(b"s"))
        rig.sec(arp_s, v6_s)
        rig.pri(arp_p, v6_p)
        rig.expect([arp_p, v6_p], "ARP and IPv6")

        # TCP too short for its header, or whose data offset passes the
        # frame: the primary's leaves unchanged, the secondary's is
        # dropped.
        short = tcp(1005, 1)[:14 + 20 + 12]
        far = bytearray(tcp(1006, 1, data(4)))
        far[14 + 20 + 12] = 0xF0
        far = bytes(far)
        rig.sec(short, far)
        rig.pri(short, far)
        rig.expect([short, far], "TCP without a whole header")
    finally:
        rig.finish()


def vnet(zyva, d):
    rig = Rig(zyva, d, "vnet", vnet=True)
    try:
        tcp_cases(rig)
        arp = bytes(Ether(src=PRI_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(psrc=GUEST, pdst=CLIENT))
        rig.pri(arp)
        rig.expect([arp], "ARP behind a vnet header")
    finally:
        rig.finish()


def oversized(zyva, d):
    rig = Rig(zyva, d, "oversized")
    try:
        huge = struct.pack(">I", 69633) + bytes(69633)
        rig.conns["s"].sendall(huge)
        rig.wait_stderr("colo-compare secondary_in error")
        # The primary still goes through.
        arp = bytes(Ether(src=PRI_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(psrc=GUEST, pdst=CLIENT))
        rig.pri(arp)
        check(rig.read_out() == arp, "primary frame after the secondary's end")
        rig.conns["p"].sendall(huge)
        rig.wait_stderr("colo-compare primary_in error")
        check("colo-compare primary_in error" not in rig.stderr().split(
            "colo-compare secondary_in error")[0], "primary ended first")
        check("status" in rig.hmp("info status"), "the program does not answer")
    finally:
        rig.finish()


def finalize(zyva, d):
    rig = Rig(zyva, d, "finalize")
    try:
        waiting = [tcp(3001, 1, data(100)), udp(3002, data(30))]
        rig.pri(*waiting)
        rig.expect([], "nothing matched")
        out = rig.hmp("object_del c")
        check("rror" not in out, "object_del: %s" % out)
        got = [rig.read_out() for _ in waiting]
        check(sorted(got) == sorted(waiting), "flushed %r" % [g[:60].hex() for g in got])
        check(rig.proc.poll() is None, "ended: %s" % rig.stderr())
    finally:
        rig.finish()


def program_end(zyva, d):
    rig = Rig(zyva, d, "exit")
    try:
        waiting = [tcp(3101, 1, data(100)), udp(3102, data(30))]
        rig.pri(*waiting)
        rig.expect([], "nothing matched")
        # No prompt follows a quit.
        rig.mon.sendall(b"quit\n")
        check(rig.proc.wait(timeout=TIMEOUT) == 0, "exit status: %s" % rig.stderr())
        got = [rig.read_out() for _ in waiting]
        check(sorted(got) == sorted(waiting), "flushed %r" % [g[:60].hex() for g in got])
        check("colo send primary packet failed" not in rig.stderr(), rig.stderr())
    finally:
        rig.finish()


# Older than this by the host clock makes a primary packet old.
OLD_S = 3.0


def old(zyva, d):
    rig = Rig(zyva, d, "old", extra=())
    try:
        lone_udp = udp(4001, data(40))
        syn = tcp(4002, 77, flags="S", ack=0)
        sent = time.monotonic()
        rig.pri(lone_udp, syn)
        got = []
        while len(got) < 2:
            f = rig.read_out(timeout=20.0)
            check(f in (lone_udp, syn), "unexpected frame %r" % f[:60].hex())
            got.append(f)
        waited = time.monotonic() - sent
        check(sorted(got) == sorted([lone_udp, syn]), "released %r" % [g[:60].hex() for g in got])
        # The check cannot release a packet younger than its age limit.
        check(waited > OLD_S, "released after %.2f s" % waited)
        rig.wait_stderr("packet old and release packet")
        # The secondary's SYN comes late: it counts as compared, and the
        # connection's next segments are compared as usual.
        rig.sec(tcp(4002, 77, flags="S", ack=0))
        nxt = tcp(4002, 78, data(30))
        rig.pri(nxt)
        rig.sec(nxt)
        frames = rig.barrier()
        check(frames == [nxt], "after the late SYN: %r" % [g[:60].hex() for g in frames])
    finally:
        rig.finish()


def refusals(zyva, d):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    port = srv.getsockname()[1]

    def chardev(name, reconnect=True):
        if reconnect:
            return ["-chardev", "socket,id=%s,host=127.0.0.1,port=%d,reconnect=1" % (name, port)]
        # Every socket device can reconnect; other kinds cannot.
        return ["-chardev", "null,id=%s" % name]

    devs = chardev("p") + chardev("s") + chardev("o")
    cases = [
        (devs, "primary_in=p,secondary_in=s,outdev=o",
         "colo compare needs 'primary_in' ,'secondary_in','outdev','iothread' property set"),
        (devs, "primary_in=p,secondary_in=s,iothread=t",
         "colo compare needs 'primary_in' ,'secondary_in','outdev','iothread' property set"),
        (devs, "primary_in=p,secondary_in=s,outdev=p,iothread=t",
         "'indev' and 'outdev' could not be same for compare module"),
        (devs, "primary_in=p,secondary_in=p,outdev=o,iothread=t",
         "'indev' and 'outdev' could not be same for compare module"),
        (chardev("p") + chardev("s", False) + chardev("o"),
         "primary_in=p,secondary_in=s,outdev=o,iothread=t", "chardev \"s\" is not reconnectable"),
        (devs, "primary_in=p,secondary_in=nosuch,outdev=o,iothread=t",
         "Device 'nosuch' not found"),
    ]
    try:
        for extra, props, message in cases:
            argv = [zyva, "-machine", "none", "-nodefaults", "-display", "none",
                    "-object", "iothread,id=t"] + extra + [
                    "-object", "colo-compare,id=c," + props]
            r = subprocess.run(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=TIMEOUT)
            err = r.stderr.decode(errors="replace")
            check(r.returncode == 1 and message in err,
                  "%s: status %d, %s" % (props, r.returncode, err))
    finally:
        srv.close()


def main():
    zyva, d, scenario = sys.argv[1:4]
    scenarios = {"compare": compare, "vnet": vnet, "oversized": oversized,
                 "finalize": finalize, "exit": program_end, "old": old,
                 "refusals": refusals}
    try:
        check(scenario in scenarios, "unknown scenario %s" % scenario)
        scenarios[scenario](zyva, d)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
