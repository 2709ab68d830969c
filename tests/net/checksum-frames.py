# Frames for the checksum tests, built by scapy: each line is a name, the
# frame with its TCP or UDP checksum field spoiled, and the frame as scapy
# completes it.
from scapy.all import Ether, Dot1Q, Dot1AD, IP, IPOption, UDP, TCP, ICMP, Raw

MACS = dict(dst="52:54:00:12:34:56", src="52:54:00:ab:cd:ef")
ADDRS = dict(src="10.0.2.2", dst="10.0.2.15")

cases = {
    "udp-odd": Ether(**MACS) / IP(**ADDRS) / UDP(sport=67, dport=68) / Raw(b"\x81" * 301),
    "udp-even": Ether(**MACS) / IP(**ADDRS) / UDP(sport=1, dport=2) / Raw(bytes(range(256))),
    "udp-empty": Ether(**MACS) / IP(**ADDRS) / UDP(sport=9, dport=9),
    "tcp": Ether(**MACS) / IP(**ADDRS) / TCP(sport=80, dport=4000, flags="PA", seq=7) / Raw(b"hello tcp!!"),
    "udp-ip-options": Ether(**MACS) / IP(options=[IPOption(b"\x94\x04\x00\x00")], **ADDRS) / UDP() / Raw(b"x" * 33),
    "udp-vlan": Ether(**MACS) / Dot1Q(vlan=5) / IP(**ADDRS) / UDP(sport=67, dport=68) / Raw(b"v" * 50),
    "udp-qinq": Ether(**MACS) / Dot1AD(vlan=3) / Dot1Q(vlan=5) / IP(**ADDRS) / UDP() / Raw(b"q" * 41),
    "tcp-dot1ad": Ether(**MACS) / Dot1AD(vlan=3) / IP(**ADDRS) / TCP() / Raw(b"ad" * 9),
}

for name, pkt in cases.items():
    good = bytes(pkt)
    l4 = pkt[UDP] if UDP in pkt else pkt[TCP]
    l4.chksum = 0xbeef
    bad = bytes(pkt)
    print(name, bad.hex(), good.hex())
