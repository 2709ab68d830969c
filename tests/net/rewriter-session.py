#!/usr/bin/env python3
"""The filter-rewriter in the zyva program, run by test-filter-rewriter.

    rewriter-session.py ZYVA ZMP_CLIENT SOCKET_SESSION DIR

One instance with two udp= socket back-ends on hub 0: "n0" carries the
client's side and has the filter-rewriter, "n1" stands for the secondary
guest.  This script is both UDP ends and builds every frame with scapy.
Frames sent into n0 travel from the client to the guest, frames sent into
n1 from the guest to the client.  Each rewritten frame must equal the
frame scapy builds with the expected sequence or acknowledgement number and
a checksum it computes afresh; everything else must pass byte-identical.
Every wait is bounded.  Prints "PASS" and exits 0, or "FAIL: <what>" and
exits 1.
"""

import importlib.util
import sys

from scapy.all import ARP, ICMP, IP, TCP, UDP, Dot1Q, Ether, Raw

CLIENT_MAC, GUEST_MAC = "52:54:00:00:00:01", "52:54:00:00:00:02"
CLIENT_IP, GUEST_IP = "10.0.0.1", "10.0.0.2"
MASK = 0xFFFFFFFF


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def from_client(sport, flags, seq, ack, payload=b"", **tcp):
    return (Ether(src=CLIENT_MAC, dst=GUEST_MAC) / IP(src=CLIENT_IP, dst=GUEST_IP)
            / TCP(sport=sport, dport=80, flags=flags, seq=seq & MASK, ack=ack & MASK, **tcp)
            / Raw(payload))


def from_guest(dport, flags, seq, ack, payload=b"", **tcp):
    return (Ether(src=GUEST_MAC, dst=CLIENT_MAC) / IP(src=GUEST_IP, dst=CLIENT_IP)
            / TCP(sport=80, dport=dport, flags=flags, seq=seq & MASK, ack=ack & MASK, **tcp)
            / Raw(payload))


class Link:
    def __init__(self, sess):
        self.s = sess
        self.client = sess.UdpPeer()
        self.guest = sess.UdpPeer()

    def args(self):
        args = []
        for name, peer in (("n0", self.client), ("n1", self.guest)):
            args += ["-netdev", "socket,id=%s,udp=%s:%d,localaddr=%s:%d"
                     % (name, self.s.LOCALHOST, peer.sock.getsockname()[1], self.s.LOCALHOST,
                        peer.local),
                     "-netdev", "hubport,id=p%s,hubid=0,netdev=%s" % (name, name)]
        return args

    def to_guest(self, frame):
        self.client.send(bytes(frame))
        return self.guest.recv()

    def to_client(self, frame):
        self.guest.send(bytes(frame))
        return self.client.recv()


def run(sess, zmp, binary, workdir, programs):
    check, check_eq = sess.check, sess.check_eq
    link = Link(sess)
    p = sess.Program(binary, workdir, "z",
                     link.args() + ["-object", "filter-rewriter,id=r,netdev=n0"])
    programs.append(p)
    c = p.monitor(zmp)

    def unchanged(direction, frame, what):
        sent = bytes(frame)
        got = link.to_guest(sent) if direction == "in" else link.to_client(sent)
        check_eq(got.hex(), sent.hex(), what)

    def rewritten(direction, frame, want, what):
        got = link.to_guest(bytes(frame)) if direction == "in" else link.to_client(bytes(frame))
        # want has no checksum set: scapy fills in its own.
        check_eq(got.hex(), bytes(want).hex(), what)
        fresh = Ether(got)
        del fresh[TCP].chksum
        check_eq(Ether(got)[TCP].chksum, Ether(bytes(fresh))[TCP].chksum, what + ": checksum")

    # The handshake: client ISN C, primary ISN P, secondary ISN S below P,
    # so the offset S - P wraps.
    C, P, S = 1000, 0x90000000, 0x10000000
    unchanged("in", from_client(40000, "S", C, 0), "the client's SYN")
    unchanged("out", from_guest(40000, "SA", S, C + 1), "the secondary's SYN-ACK")
    rewritten("in", from_client(40000, "A", C + 1, P + 1), from_client(40000, "A", C + 1, S + 1),
              "the client's handshake ACK")
    data = bytes(range(256)) * 4
    for n in (0, 100, 1124):
        rewritten("out", from_guest(40000, "PA", S + 1 + n, C + 1, data[:100]),
                  from_guest(40000, "PA", P + 1 + n, C + 1, data[:100]),
                  "secondary data at +%d" % n)
    rewritten("in", from_client(40000, "PA", C + 1, P + 1 + 1224, b"request"),
              from_client(40000, "PA", C + 1, S + 1 + 1224, b"request"), "client data")
    # Options pass as they are, timestamps included.
    opts = [("NOP", None), ("NOP", None), ("Timestamp", (12345, 678))]
    rewritten("out", from_guest(40000, "A", S + 1 + 1224, C + 8, options=opts),
              from_guest(40000, "A", P + 1 + 1224, C + 8, options=opts), "options kept")
    rewritten("out", from_guest(40000, "FA", S + 1 + 1224, C + 8),
              from_guest(40000, "FA", P + 1 + 1224, C + 8), "the secondary's FIN")
    # A checksum the filter would have recomputed shows that it did not.
    unchanged("out", from_guest(40000, "SA", S, C + 1, chksum=0x1234), "a repeated SYN-ACK")

    # Identical ISNs leave the offset 0, as does a connection whose handshake
    # was never seen: nothing is touched, wrong checksums included.
    Q = 0x42424242
    unchanged("in", from_client(40001, "S", 7, 0), "SYN of an offset-0 connection")
    unchanged("out", from_guest(40001, "SA", Q, 8), "SYN-ACK of an offset-0 connection")
    unchanged("in", from_client(40001, "A", 8, Q + 1, chksum=0xbad), "ACK at offset 0")
    unchanged("out", from_guest(40001, "PA", Q + 1, 8, b"x" * 30, chksum=0xbad), "data at offset 0")
    unchanged("in", from_client(40002, "PA", 5, 6, b"mid-stream", chksum=0xbad),
              "no handshake, to the guest")
    unchanged("out", from_guest(40002, "A", 6, 15, chksum=0xbad), "no handshake, to the client")

    # Other traffic, and TCP of the rewritten connection behind a VLAN tag.
    others = [
        Ether(src=CLIENT_MAC, dst=GUEST_MAC) / IP(src=CLIENT_IP, dst=GUEST_IP)
        / UDP(sport=40000, dport=80) / Raw(b"udp"),
        Ether(src=CLIENT_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(psrc=CLIENT_IP, pdst=GUEST_IP),
        Ether(src=CLIENT_MAC, dst=GUEST_MAC) / IP(src=CLIENT_IP, dst=GUEST_IP) / ICMP(),
    ]
    for frame in others:
        unchanged("in", frame, "%s to the guest" % frame.summary())
        unchanged("out", frame, "%s to the client" % frame.summary())
    tagged_in = from_client(40000, "A", C + 8, P + 1 + 1225)
    tagged_in = Ether(src=CLIENT_MAC, dst=GUEST_MAC) / Dot1Q(vlan=5) / tagged_in[IP]
    unchanged("in", tagged_in, "a tagged ACK to the guest")
    tagged_out = from_guest(40000, "A", S + 1 + 1225, C + 8)
    tagged_out = Ether(src=GUEST_MAC, dst=CLIENT_MAC) / Dot1Q(vlan=5) / tagged_out[IP]
    unchanged("out", tagged_out, "a tagged ACK to the client")

    # A new SYN on the same key makes the next handshake set a new offset.
    C2, P2, S2 = 5000, 0x00000100, 0xFFFFFF00
    unchanged("in", from_client(40000, "S", C2, 0), "the second SYN")
    unchanged("out", from_guest(40000, "SA", S2, C2 + 1), "the second SYN-ACK")
    rewritten("in", from_client(40000, "A", C2 + 1, P2 + 1), from_client(40000, "A", C2 + 1, S2 + 1),
              "the second handshake ACK")
    for n in (0, 300):
        rewritten("out", from_guest(40000, "PA", S2 + 1 + n, C2 + 1, data[:300]),
                  from_guest(40000, "PA", P2 + 1 + n, C2 + 1, data[:300]),
                  "second connection's data at +%d" % n)

    # Without the filter the same segment leaves as it came.
    c.ok("object-del", {"id": "r"})
    unchanged("out", from_guest(40000, "PA", S2 + 601, C2 + 1, b"late"), "after object-del")
    check(p.proc.poll() is None, "the program ended")


def main():
    if len(sys.argv) != 5:
        print("usage: rewriter-session.py ZYVA ZMP_CLIENT SOCKET_SESSION DIR")
        return 2
    binary, zmp_path, sess_path, workdir = sys.argv[1:]
    zmp = load("zmp_client", zmp_path)
    sess = load("socket_session", sess_path)
    return zmp.run_scenario(lambda programs: run(sess, zmp, binary, workdir, programs),
                            (sess.Fail, zmp.Fail, OSError, ValueError))


if __name__ == "__main__":
    sys.exit(main())
