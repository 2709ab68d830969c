#!/usr/bin/env python3
"""A peer for the NE2000 test images, over the socket back-end's UDP mode.

    ne2k-session.py ZYVA IMAGE MODE DIR

MODE "pci": the Xbox board with "ne2k_pci" in slot 4 (without an option
ROM) and then "secondary-vga" (id v1); MODE "pci-vga-first": the display
card first and the NIC where the board puts it (slot 5), with the NIC's
default option ROM, which is not found; MODE "isa": the ISA-only PC with
one "ne2k_isa" NIC slot.  The program runs in DIR on the image IMAGE; once
the guest prints "ready" the peer sends ARP and ICMP echo requests for
10.0.2.15, built by scapy, as UDP datagrams and checks every reply
(addresses, checksums, payload), also after datagrams larger than the
card's free ring space and than its whole ring, and after floods that fill
the ring to its last page while the guest holds its reading.  In the two
"pci" modes it then checks over the machine protocol that the card's
"big-endian-framebuffer" follows the guest's write and that the screendump
of v1 is the guest's pattern (read with PIL).  It prints "PASS" and exits
0, or "FAIL: <what>" and exits 1.  Every wait is bounded; the program is
killed at the end.
"""

import json
import os
import socket
import subprocess
import sys
import time

from PIL import Image
from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import ARP, Ether
from scapy.packet import Raw

TIMEOUT = 30.0
NIC_MAC = "52:54:00:12:34:56"
PEER_MAC = "02:00:00:00:00:02"
GUEST_IP = "10.0.2.15"
PEER_IP = "10.0.2.2"
W, H = 640, 480


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_text(path):
    return open(path).read() if os.path.exists(path) else ""


def wait_for(path, word, proc):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        text = read_text(path)
        check("FAIL" not in text, "the guest failed: %r" % text)
        if word in text:
            return
        check(proc.poll() is None, "the program exited with %r" % proc.returncode)
        time.sleep(0.05)
    raise Fail("no %r from the guest" % word)


class Peer:
    def __init__(self, sock, guest_port):
        self.sock = sock
        self.guest = ("127.0.0.1", guest_port)

    def send(self, frame):
        self.sock.sendto(bytes(frame), self.guest)

    def recv(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(65536)
        except socket.timeout:
            raise Fail("no reply within %.0f s" % timeout)
        return Ether(data)

    def request(self, frame, is_answer, tolerant):
        """Sends frame and returns the reply.  Strict: the next frame that
        comes.  Tolerant (right after a flood, while the card may still
        drop what comes for want of room): the first frame is_answer
        takes, skipping answers to requests sent before; the request goes
        again every 2 s, at most 15 times."""
        self.send(frame)
        if not tolerant:
            return self.recv()
        for _ in range(15):
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                try:
                    r = self.recv(max(deadline - time.monotonic(), 0.01))
                except Fail:
                    break
                if is_answer(r):
                    return r
            self.send(frame)
        raise Fail("no answer to 15 requests after the flood")

    def arp(self, tolerant=False):
        r = self.request(Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER_MAC) /
                         ARP(op=1, hwsrc=PEER_MAC, psrc=PEER_IP, pdst=GUEST_IP),
                         lambda r: ARP in r, tolerant)
        check(ARP in r, "not an ARP reply: %r" % r)
        a = r[ARP]
        check(r.dst == PEER_MAC and r.src == NIC_MAC, "ARP frame addresses %s %s" % (r.dst, r.src))
        check(a.op == 2 and a.hwsrc == NIC_MAC and a.psrc == GUEST_IP, "ARP answer %r" % a)
        check(a.hwdst == PEER_MAC and a.pdst == PEER_IP, "ARP target %r" % a)

    def frame(self, ethertype, size, fill):
        head = bytes(Ether(dst=NIC_MAC, src=PEER_MAC, type=ethertype))
        return head + bytes((fill + j) & 0xff for j in range(size - len(head)))

    def fill_ring(self, out, proc):
        """Holds the guest's reading (EtherType 0x88B6) and sends frames it
        does not answer until it says its ring is full, then waits until it
        says it has read the ring empty.  Read empty, the ring leaves the
        card 57 pages: 17 frames of 3 pages, then one of 6 that would take
        every page up to BNRY, which the card must refuse (CURR on BNRY
        reads as an empty ring, and the next frames would land on those not
        read yet), then 3-page frames, of which one fits.  Where the frames
        came before the guest read the hold, its page leaves room for one
        more: two one-page frames follow every 0.5 s until the guest says it is
        full (at most 100 times)."""
        text = read_text(out)
        full, drained = text.count("full\n"), text.count("drained\n")
        frames = [self.frame(0x88b6, 60, 0)] + [self.frame(0x88b5, 600, i) for i in range(17)] + \
            [self.frame(0x88b5, 1500, 17)] + [self.frame(0x88b5, 600, i) for i in range(18, 24)]
        for _ in range(100):
            for f in frames:
                self.send(f)
            check(proc.poll() is None, "the program exited with %r" % proc.returncode)
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                text = read_text(out)
                check("FAIL" not in text, "the guest failed: %r" % text)
                if text.count("full\n") > full:
                    break
                time.sleep(0.01)
            else:
                frames = [self.frame(0x88b5, 60, i) for i in range(2)]
                continue
            deadline = time.monotonic() + 60
            while read_text(out).count("drained\n") <= drained:
                check(time.monotonic() < deadline, "the guest never read its full ring empty")
                check(proc.poll() is None, "the program exited with %r" % proc.returncode)
                time.sleep(0.01)
            check("FAIL" not in read_text(out), "the guest failed: %r" % read_text(out))
            return
        raise Fail("the guest never found its ring full")

    def echo(self, seq, size, tolerant=False):
        payload = bytes((seq * 31 + i) & 0xff for i in range(size))
        r = self.request(Ether(dst=NIC_MAC, src=PEER_MAC) / IP(src=PEER_IP, dst=GUEST_IP) /
                         ICMP(type=8, id=0x1234, seq=seq) / Raw(payload),
                         lambda r: ICMP in r and r[ICMP].seq == seq, tolerant)
        check(IP in r and ICMP in r, "not an ICMP reply: %r" % r)
        check(r.dst == PEER_MAC and r.src == NIC_MAC, "echo frame addresses %s %s" % (r.dst, r.src))
        ip = r[IP]
        check(ip.src == GUEST_IP and ip.dst == PEER_IP, "echo IP addresses %s %s" % (ip.src, ip.dst))
        icmp = r[ICMP]
        check(icmp.type == 0 and icmp.id == 0x1234 and icmp.seq == seq, "echo reply %r" % icmp)
        got = bytes(ip)[ip.ihl * 4 + 8:ip.len]
        check(got == payload, "echo payload of %d bytes differs" % size)
        # The checksums as scapy computes them from the rest.
        raw_ip = IP(bytes(ip))
        got_ip, got_icmp = raw_ip.chksum, raw_ip[ICMP].chksum
        del raw_ip.chksum
        del raw_ip[ICMP].chksum
        again = IP(bytes(raw_ip))
        check(again.chksum == got_ip, "IP checksum %#x, want %#x" % (got_ip, again.chksum))
        check(again[ICMP].chksum == got_icmp,
              "ICMP checksum %#x, want %#x" % (got_icmp, again[ICMP].chksum))


class Zmp:
    def __init__(self, path):
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                check(time.monotonic() < deadline, "no machine protocol socket")
                time.sleep(0.05)
        self.sock.settimeout(TIMEOUT)
        self.buf = ""
        self.decoder = json.JSONDecoder()
        check("ZMP" in self.recv(), "no greeting")
        self.ok("zmp_capabilities")

    def recv(self):
        while True:
            text = self.buf.lstrip()
            if text:
                try:
                    value, end = self.decoder.raw_decode(text)
                    self.buf = text[end:]
                    return value
                except ValueError:
                    pass
            data = self.sock.recv(65536)
            check(data, "the machine protocol connection closed")
            self.buf += data.decode()

    def ok(self, execute, arguments=None):
        req = {"execute": execute}
        if arguments is not None:
            req["arguments"] = arguments
        self.sock.sendall(json.dumps(req).encode())
        while True:
            rsp = self.recv()
            if "event" in rsp:
                continue
            check("return" in rsp, "%s failed: %r" % (execute, rsp))
            return rsp["return"]


def check_screen(zmp, directory):
    check(zmp.ok("zom-get", {"path": "/machine/peripheral/v1",
                             "property": "big-endian-framebuffer"}) is True,
          "big-endian-framebuffer does not follow the guest's write")
    shot = os.path.join(directory, "shot.ppm")
    zmp.ok("screendump", {"filename": shot, "device": "v1"})
    img = Image.open(shot).convert("RGB")
    check(img.size == (W, H), "screendump size %r" % (img.size,))
    got = img.tobytes()
    # Each dword read big-endian: its bytes 1 and 2 are red and green, byte
    # 3 (zero) is blue.
    want = bytearray(W * H * 3)
    for i in range(W * H):
        v = (i * 0x9E3779B1) & 0xFFFFFF
        want[3 * i] = (v >> 8) & 0xFF
        want[3 * i + 1] = (v >> 16) & 0xFF
    if got != bytes(want):
        first = next(i for i in range(W * H) if got[3 * i:3 * i + 3] != want[3 * i:3 * i + 3])
        raise Fail("screendump differs from pixel %d on" % first)


def session(zyva, image, directory, mode):
    peer_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer_sock.bind(("127.0.0.1", 0))
    peer_port = peer_sock.getsockname()[1]
    guest_port = free_udp_port()
    socket_opts = "udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (peer_port, guest_port)
    out = os.path.join(directory, "out.txt")
    # A run before in the same directory left its output: a wait must not
    # read the old "ready" before this run's program truncates the file.
    for name in ("out.txt", "err.txt", "shot.ppm", "z.sock"):
        try:
            os.unlink(os.path.join(directory, name))
        except FileNotFoundError:
            pass
    args = [zyva, "-bios", image, "-nodefaults", "-display", "none", "-debugcon", "file:" + out,
            "-device", "isa-debug-exit"]
    pci = mode.startswith("pci")
    if pci:
        nic = "ne2k_pci,netdev=n0,mac=%s" % NIC_MAC
        vga = "secondary-vga,id=v1"
        # Either way the NIC is in a slot whose INTA the board routes.
        cards = [nic + ",addr=4,romfile=", vga] if mode == "pci" else [vga, nic]
        args += ["-machine", "xbox"]
        for card in cards:
            args += ["-device", card]
        args += ["-netdev", "socket,id=n0," + socket_opts,
                 "-zmp", "unix:%s,server=on,wait=off" % os.path.join(directory, "z.sock")]
    else:
        args += ["-nic", "socket,%s,model=ne2k_isa,mac=%s" % (socket_opts, NIC_MAC)]
    err = open(os.path.join(directory, "err.txt"), "w")
    proc = subprocess.Popen(args, cwd=directory, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    try:
        wait_for(out, "ready", proc)
        peer = Peer(peer_sock, guest_port)
        peer.arp()
        # Enough frames to go round the ring several times, some across
        # its end.
        seq = 1
        for size in [0, 18, 56, 1000, 1472] + [700] * 40:
            peer.echo(seq, size)
            seq += 1
        # Larger than the free space (a 2000-byte frame still fits the
        # ring) and than the whole ring: the ring stays whole.
        for size in (2000, 60000):
            frame = bytes(Ether(dst=NIC_MAC, src=PEER_MAC, type=0x88b5))
            peer.send(frame + bytes(size - len(frame)))
            peer.echo(seq, 100)
            seq += 1
        peer.arp()
        # A ring filled to its last page: the guest reads it back to empty,
        # every header where the one before says, and answers.
        for _ in range(3):
            peer.fill_ring(out, proc)
            peer.echo(seq, 1000, tolerant=True)
            seq += 1
            peer.arp(tolerant=True)
            check("FAIL" not in read_text(out), "the guest failed: %r" % read_text(out))
        if pci:
            check_screen(Zmp(os.path.join(directory, "z.sock")), directory)
        check(proc.poll() is None, "the program exited with %r" % proc.returncode)
    finally:
        proc.kill()
        proc.wait()
        err.close()


def main():
    if len(sys.argv) != 5 or sys.argv[3] not in ("pci", "pci-vga-first", "isa"):
        print("usage: ne2k-session.py ZYVA IMAGE pci|pci-vga-first|isa DIR", file=sys.stderr)
        return 2
    zyva, image, mode, directory = sys.argv[1:]
    try:
        session(zyva, image, directory, mode)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
