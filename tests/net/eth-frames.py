# Frames for the header parser tests, built by scapy, with what scapy's own
# dissection says of them.  Each "parse" line: name, frame, then the
# expected isip4 isip6 istcp isudp, network, transport and payload offsets,
# full IPv6 header length, transport protocol, fragment flag, home
# addresses (destination, source; "-" for none) and has-TCP-data.  Each
# "vlan" line: name, tagged frame, untagged frame, tag control information.
from scapy.all import (Ether, Dot1Q, Dot1AD, IP, IPv6, TCP, UDP, Raw, IPv6ExtHdrHopByHop,
                       IPv6ExtHdrFragment, IPv6ExtHdrRouting, IPv6ExtHdrDestOpt, HAO)

MACS = dict(dst="52:54:00:12:34:56", src="52:54:00:ab:cd:ef")
A6 = dict(src="fec0::15", dst="fec0::2")
HOME_DST = "2001:db8::1"
HOME_SRC = "2001:db8::2"

parse = {
    "ip4-tcp-data": (Ether(**MACS) / IP(src="10.0.2.15", dst="10.0.2.2") / TCP() / Raw(b"x" * 10), None, None),
    "ip4-tcp-empty": (Ether(**MACS) / IP(src="10.0.2.15", dst="10.0.2.2") / TCP(), None, None),
    "ip4-udp-fragment": (Ether(**MACS) / IP(flags="MF") / UDP() / Raw(b"f" * 16), None, None),
    "ip4-vlan-udp": (Ether(**MACS) / Dot1Q(vlan=7) / IP() / UDP() / Raw(b"v" * 3), None, None),
    "ip6-udp": (Ether(**MACS) / IPv6(**A6) / UDP() / Raw(b"u" * 5), None, None),
    "ip6-hbh-frag-tcp": (Ether(**MACS) / IPv6(**A6) / IPv6ExtHdrHopByHop() / IPv6ExtHdrFragment(m=1)
                         / TCP() / Raw(b"t" * 20), None, None),
    "ip6-routing2-tcp": (Ether(**MACS) / IPv6(**A6) / IPv6ExtHdrRouting(type=2, segleft=1, addresses=[HOME_DST])
                         / TCP() / Raw(b"r" * 4), HOME_DST, None),
    "ip6-dstopt-hao-udp": (Ether(**MACS) / IPv6(**A6) / IPv6ExtHdrDestOpt(options=[HAO(hoa=HOME_SRC)])
                           / UDP() / Raw(b"d" * 4), None, HOME_SRC),
    "ip6-hbh-dstopt-hao-tcp": (Ether(**MACS) / IPv6(**A6) / IPv6ExtHdrHopByHop()
                               / IPv6ExtHdrDestOpt(options=[HAO(hoa=HOME_SRC)]) / TCP(), None, HOME_SRC),
}

def addr_hex(a):
    if a is None:
        return "-"
    import socket
    return socket.inet_pton(socket.AF_INET6, a).hex()

for name, (pkt, hdst, hsrc) in parse.items():
    raw = bytes(Ether(bytes(pkt)))
    pkt = Ether(raw)
    total = len(raw)
    ip4 = IP in pkt
    ip6 = IPv6 in pkt
    l3 = total - len(bytes(pkt[IP] if ip4 else pkt[IPv6]))
    frag = (ip4 and (pkt[IP].flags.MF or pkt[IP].frag)) or (ip6 and IPv6ExtHdrFragment in pkt)
    l4layer = TCP if TCP in pkt else UDP
    l4 = total - len(bytes(pkt[l4layer]))
    full = l4 - l3 if ip6 else 0
    proto = 6 if l4layer is TCP else 17
    if frag:
        l5 = 0
        tcpdata = 0
    elif l4layer is TCP:
        l5 = l4 + pkt[TCP].dataofs * 4
        tcpdata = int(total > l5)
    else:
        l5 = l4 + 8
        tcpdata = 0
    print("parse", name, raw.hex(), int(ip4), int(ip6), int(l4layer is TCP), int(l4layer is UDP),
          l3, l4, l5, full, proto, int(bool(frag)), addr_hex(hdst), addr_hex(hsrc), tcpdata)

payload = IP(src="10.0.2.15", dst="10.0.2.2") / UDP() / Raw(b"p" * 9)
vlan = {
    "dot1q": (Ether(**MACS) / Dot1Q(prio=5, vlan=100) / payload, Ether(**MACS) / payload, (5 << 13) | 100),
    "dot1ad": (Ether(**MACS) / Dot1AD(vlan=3) / payload, Ether(**MACS) / payload, 3),
    # The outer tag goes, the inner one stays.
    "qinq": (Ether(**MACS) / Dot1AD(vlan=3) / Dot1Q(vlan=5) / payload, Ether(**MACS) / Dot1Q(vlan=5) / payload, 3),
}
for name, (tagged, untagged, tci) in vlan.items():
    print("vlan", name, bytes(tagged).hex(), bytes(untagged).hex(), tci)
