#!/usr/bin/env python3
"""Frames between a python peer and "ne2k_pci" over the socket back-end's
UDP mode, the card programmed over the ztest protocol.

    ne2k-frames.py ZYVA DIR

runs ZYVA on the Xbox board under the test accelerator in DIR with an
"ne2k_pci" on a socket back-end whose other end is this script.  Frames
are built by scapy; the multicast hash's reference is zlib.crc32.  Frames
reach the card in the order sent, so a frame whose fate is in question is
followed by a marker frame to the card's own MAC (which every filter
setting takes): once the marker is in the ring, the frame before it has
been taken or dropped.  Prints "PASS" and exits 0, or "FAIL: <what>" and
exits 1; every wait is bounded and the program is killed at the end.
"""

import os
import socket
import subprocess
import sys
import time
import zlib

from scapy.layers.l2 import Ether
from scapy.packet import Raw

TIMEOUT = 30.0
NIC_MAC = "52:54:00:12:34:56"
NIC_MAC_BYTES = bytes.fromhex(NIC_MAC.replace(":", ""))
PEER_MAC = "02:00:00:00:00:02"
IO = 0xE000
MARKER_TYPE = 0x88B6


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def check_eq(got, want, what):
    if got != want:
        raise Fail("%s: got %r, want %r" % (what, got, want))


def mcast_index(mac):
    """The top 6 bits of the bit-reversed complement of zlib's CRC-32."""
    crc = ~zlib.crc32(mac) & 0xFFFFFFFF
    rev = int("{:032b}".format(crc)[::-1], 2)
    return rev >> 26


class Ztest:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.buf = b""

    def cmd(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while True:
            nl = self.buf.find(b"\n")
            if nl >= 0:
                reply = self.buf[:nl].decode()
                self.buf = self.buf[nl + 1:]
                if reply.startswith("IRQ "):
                    continue
                return reply
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                raise Fail("no reply to %r" % line)
            check(data, "the program went away at %r" % line)
            self.buf += data

    def out(self, size, port, value):
        name = {1: "outb", 2: "outw", 4: "outl"}[size]
        check_eq(self.cmd("%s %d %d" % (name, port, value)), "OK", name)

    def inp(self, size, port):
        name = {1: "inb", 2: "inw", 4: "inl"}[size]
        r = self.cmd("%s %d" % (name, port))
        check(r.startswith("OK 0x"), "%s: %r" % (name, r))
        return int(r[3:], 16)


class Card:
    def __init__(self, z):
        self.z = z

    def outb(self, reg, v):
        self.z.out(1, IO + reg, v)

    def inb(self, reg):
        return self.z.inp(1, IO + reg)

    def reg(self, page, r):
        self.outb(0, page << 6 | 0x22)
        return self.inb(r)

    def set(self, page, r, v):
        self.outb(0, page << 6 | 0x22)
        self.outb(r, v)

    def dma(self, addr, count, command):
        self.set(0, 0x0E, 0x48)
        self.outb(0x08, addr & 0xFF)
        self.outb(0x09, addr >> 8)
        self.outb(0x0A, count & 0xFF)
        self.outb(0x0B, count >> 8)
        self.outb(0x00, command | 0x02)

    def read(self, addr, count):
        """count bytes at addr, 4 at a time (a 4-byte access moves 4)."""
        self.dma(addr, (count + 3) & ~3, 0x08)
        out = bytearray()
        while len(out) < count:
            out += self.z.inp(4, IO + 0x10).to_bytes(4, "little")
        return bytes(out[:count])

    def write(self, addr, data):
        data = data + bytes(-len(data) % 4)
        self.dma(addr, len(data), 0x10)
        for i in range(0, len(data), 4):
            self.z.out(4, IO + 0x10, int.from_bytes(data[i:i + 4], "little"))

    def ring(self, pstart, pstop, curr, bnry, rcr, mar=bytes(8)):
        self.set(0, 0x01, pstart)
        self.outb(0x02, pstop)
        self.outb(0x03, bnry)
        self.outb(0x0C, rcr)
        self.outb(0x07, 0xFF)
        self.set(1, 0x07, curr)
        for i in range(8):
            self.outb(0x08 + i, mar[i])
        self.outb(0, 0x22)

    def curr(self):
        return self.reg(1, 0x07)

    def wait_curr(self, want):
        deadline = time.monotonic() + TIMEOUT
        while self.curr() != want:
            check(time.monotonic() < deadline, "CURR stays %#x, want %#x" % (self.curr(), want))

    def header(self, page):
        h = self.read(page << 8, 4)
        return h[0], h[1], h[2] | h[3] << 8


class Session:
    def __init__(self, zyva, directory):
        self.peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.peer.bind(("127.0.0.1", 0))
        peer_port = self.peer.getsockname()[1]
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        self.guest = ("127.0.0.1", probe.getsockname()[1])
        probe.close()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(TIMEOUT)
        flash = os.path.join(directory, "flash.bin")
        with open(flash, "wb") as f:
            f.write(bytes(65536))
        args = [zyva, "-accel", "ztest", "-nodefaults", "-display", "none",
                "-ztest", "tcp:127.0.0.1:%d" % listener.getsockname()[1], "-ztest-log", "none",
                "-machine", "xbox", "-bios", flash,
                "-device", "ne2k_pci,addr=4,netdev=n0,mac=%s,romfile=" % NIC_MAC,
                "-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d"
                % (peer_port, self.guest[1])]
        self.err = open(os.path.join(directory, "err.txt"), "w")
        self.proc = subprocess.Popen(args, cwd=directory, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            raise Fail("the program did not connect")
        self.z = Ztest(conn)
        self.card = Card(self.z)
        # The card in the network slot, its I/O BAR at IO.
        devfn = 4 << 3
        self.z.out(4, 0xCF8, 0x80000000 | devfn << 8 | 0x10)
        self.z.out(4, 0xCFC, IO)
        self.z.out(4, 0xCF8, 0x80000000 | devfn << 8 | 0x04)
        self.z.out(2, 0xCFC, 1)
        self.card.outb(0, 0x22)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.err.close()

    def send(self, frame):
        self.peer.sendto(bytes(frame), self.guest)

    def recv(self):
        self.peer.settimeout(TIMEOUT)
        try:
            data, _ = self.peer.recvfrom(65536)
        except socket.timeout:
            raise Fail("nothing from the card within %.0f s" % TIMEOUT)
        return data


def frame(dst, size, ethertype=0x88B5):
    f = bytes(Ether(dst=dst, src=PEER_MAC, type=ethertype))
    return f + bytes((i * 7 + 3) & 0xFF for i in range(size - len(f)))


def marker():
    return frame(NIC_MAC, 64, MARKER_TYPE)


def is_marker(card, page):
    return card.read((page << 8) + 4 + 12, 2) == MARKER_TYPE.to_bytes(2, "big")


def filter_table(s):
    card = s.card
    mset = bytes.fromhex("01005e000001")
    index = mcast_index(mset)
    mclear = bytearray(bytes.fromhex("01005e000002"))
    while mcast_index(bytes(mclear)) == index:
        mclear[5] += 1
    mar = bytearray(8)
    mar[index >> 3] = 1 << (index & 7)
    other = "52:54:00:aa:bb:cc"
    bcast = "ff:ff:ff:ff:ff:ff"
    mset_s = ":".join("%02x" % b for b in mset)
    mclear_s = ":".join("%02x" % b for b in mclear)
    cases = [
        (0x04, bcast, True), (0x04, other, False), (0x04, mset_s, False),
        (0x00, NIC_MAC, True), (0x00, bcast, False), (0x00, other, False),
        (0x08, mset_s, True), (0x08, mclear_s, False), (0x08, bcast, False),
        (0x10, other, True), (0x10, mclear_s, True), (0x10, bcast, True),
    ]
    for rcr, dst, taken in cases:
        what = "RCR %#x to %s" % (rcr, dst)
        card.ring(0x40, 0x80, 0x40, 0x40, rcr, bytes(mar))
        s.send(frame(dst, 64))
        s.send(marker())
        card.wait_curr(0x42 if taken else 0x41)
        check_eq(is_marker(card, 0x40), not taken, what + ": first frame in the ring")
        if taken:
            status, nxt, length = card.header(0x40)
            check_eq((nxt, length), (0x41, 68), what + ": header")
            check_eq(status, 0x21 if int(dst[:2], 16) & 1 else 0x01, what + ": status")

    # PAR0-5 changed: still the configured MAC alone.
    card.ring(0x40, 0x80, 0x40, 0x40, 0x00)
    for i in range(6):
        card.set(1, 1 + i, [0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC][i])
    s.send(frame(other, 64))
    s.send(marker())
    card.wait_curr(0x41)
    check(is_marker(card, 0x40), "a frame to the new PAR was taken")


def short_and_wrapping(s):
    card = s.card
    card.ring(0x40, 0x80, 0x46, 0x40, 0x04)
    card.write(0x4600, bytes([0xEE]) * 80)
    f = frame("ff:ff:ff:ff:ff:ff", 42)
    s.send(f)
    card.wait_curr(0x47)
    check_eq(card.header(0x46), (0x21, 0x47, 64), "42-byte frame header")
    check_eq(card.read(0x4604, 60), f + bytes(18), "42-byte frame stored as 60")

    card.ring(0x40, 0x80, 0x7E, 0x60, 0x00)
    f = frame(NIC_MAC, 1514)
    s.send(f)
    card.wait_curr(0x44)
    check_eq(card.header(0x7E), (0x01, 0x44, 1518), "wrapping frame header")
    check_eq(card.read(0x7E04, 0x1FC) + card.read(0x4000, 1514 - 0x1FC), f, "wrapped frame")


def large_datagrams(s):
    card = s.card
    # Seven pages free: a 2000-byte frame (eight pages) is refused and
    # the unread page past BNRY stays.
    card.ring(0x40, 0x80, 0x50, 0x57, 0x00)
    card.write(0x5700, b"\xab\xcd")
    s.send(frame(NIC_MAC, 2000))
    s.send(marker())
    card.wait_curr(0x51)
    check(is_marker(card, 0x50), "the 2000-byte frame was stored over unread pages")
    check_eq(card.read(0x5700, 2), b"\xab\xcd", "the unread page")
    # Nine pages free: taken (eight would leave CURR on BNRY).
    card.ring(0x40, 0x80, 0x7C, 0x45, 0x00)
    f = frame(NIC_MAC, 2000)
    s.send(f)
    card.wait_curr(0x44)
    check_eq(card.header(0x7C)[2], 2004, "2000-byte frame length")
    check_eq(card.read(0x7C04, 0x3FC) + card.read(0x4000, 2000 - 0x3FC), f, "2000-byte frame")
    # Larger than the ring: dropped as taken; the marker follows at CURR.
    card.ring(0x40, 0x80, 0x50, 0x50, 0x00)
    s.send(frame(NIC_MAC, 60000))
    s.send(marker())
    card.wait_curr(0x51)
    check(is_marker(card, 0x50), "the 60000-byte frame reached the ring")


def transmit(s):
    card = s.card
    f = bytes(Ether(dst=PEER_MAC, src=NIC_MAC, type=0x88B5) / Raw(bytes(range(256)) * 2))
    card.write(0x4000, f)
    card.outb(0x07, 0xFF)
    card.outb(0x04, 0x40)
    card.outb(0x05, len(f) & 0xFF)
    card.outb(0x06, len(f) >> 8)
    card.outb(0x00, 0x26)
    check_eq(s.recv(), f, "the card's frame at the peer")
    check_eq(card.inb(0x04), 0x01, "TSR after a transmit")
    check_eq(card.inb(0x07) & 0x0A, 0x02, "ISR after a transmit")

    # Past the end of the memory: aborted, nothing sent; the next frame is
    # the first the peer gets.
    card.outb(0x07, 0xFF)
    card.outb(0x04, 0xBF)
    card.outb(0x05, 0x00)
    card.outb(0x06, 0x02)
    card.outb(0x00, 0x26)
    check_eq(card.inb(0x04), 0x08, "TSR after an aborted transmit")
    check_eq(card.inb(0x07) & 0x0A, 0x08, "ISR after an aborted transmit")
    g = bytes(Ether(dst=PEER_MAC, src=NIC_MAC, type=MARKER_TYPE)) + bytes(46)
    card.write(0x4000, g)
    card.outb(0x04, 0x40)
    card.outb(0x05, len(g))
    card.outb(0x06, 0)
    card.outb(0x00, 0x26)
    check_eq(s.recv(), g, "the frame after the aborted one")


def main():
    if len(sys.argv) != 3:
        print("usage: ne2k-frames.py ZYVA DIR", file=sys.stderr)
        return 2
    s = None
    try:
        s = Session(*sys.argv[1:])
        filter_table(s)
        short_and_wrapping(s)
        large_datagrams(s)
        transmit(s)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        if s:
            s.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
