# Reads frames as hex lines on stdin and prints, for each, what scapy makes
# of it: whether its ICMPv6 or UDP checksum is the one scapy computes, and
# the fields of router and neighbour advertisements.
import sys
from scapy.all import (Ether, IPv6, UDP, ICMPv6ND_RA, ICMPv6ND_NA, ICMPv6NDOptPrefixInfo,
                       ICMPv6NDOptSrcLLAddr, ICMPv6NDOptDstLLAddr, ICMPv6NDOptRDNSS)

for line in sys.stdin.read().split():
    raw = bytes.fromhex(line)
    p = Ether(raw)
    l4 = p[IPv6].payload
    field = "chksum" if isinstance(l4, UDP) else "cksum"
    got = getattr(l4, field)
    delattr(l4, field)
    want = getattr(Ether(bytes(p))[IPv6].payload, field)
    out = [type(l4).__name__, "cksum-ok" if got == want else "cksum-bad"]
    p = Ether(raw)
    if ICMPv6ND_RA in p:
        ra = p[ICMPv6ND_RA]
        pi = p[ICMPv6NDOptPrefixInfo]
        out += ["hlim=%d" % p[IPv6].hlim, "routerlifetime=%d" % ra.routerlifetime,
                "chlim=%d" % ra.chlim, "prefix=%s/%d" % (pi.prefix, pi.prefixlen),
                "L=%d" % pi.L, "A=%d" % pi.A, "valid=%d" % pi.validlifetime,
                "preferred=%d" % pi.preferredlifetime, "lladdr=%s" % p[ICMPv6NDOptSrcLLAddr].lladdr,
                "rdnss=%s" % (",".join(p[ICMPv6NDOptRDNSS].dns) if ICMPv6NDOptRDNSS in p else "-")]
    if ICMPv6ND_NA in p:
        na = p[ICMPv6ND_NA]
        out += ["R=%d" % na.R, "S=%d" % na.S, "O=%d" % na.O, "tgt=%s" % na.tgt,
                "lladdr=%s" % p[ICMPv6NDOptDstLLAddr].lladdr]
    print(" ".join(out))
