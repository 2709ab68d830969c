#!/usr/bin/python3
# Decodes L2CAP frames (one hex string a line on standard input) with
# scapy's Bluetooth layers and prints each as its layers and fields, e.g.
#   L2CAP_Hdr(len=12,cid=1) L2CAP_CmdHdr(code=3,id=1,len=8) L2CAP_ConnResp(dcid=64,...)
# Bytes that no layer claims are printed as raw=<hex>.  A line that holds
# "--" is copied, so that callers can separate groups of frames.
import sys

from scapy.layers.bluetooth import L2CAP_Hdr
from scapy.packet import NoPayload, Padding, Raw


def field(layer, name):
    v = layer.getfieldval(name)
    if isinstance(v, bytes):
        return v.hex()
    return str(v)


def describe(pkt):
    out = []
    layer = pkt
    while not isinstance(layer, NoPayload):
        if isinstance(layer, (Raw, Padding)):
            out.append("raw=" + bytes(layer).hex())
            break
        fields = ",".join(f"{f.name}={field(layer, f.name)}" for f in layer.fields_desc)
        out.append(f"{type(layer).__name__}({fields})")
        layer = layer.payload
    return " ".join(out)


for line in sys.stdin:
    line = line.strip()
    if not line or line == "--":
        print(line)
        continue
    print(describe(L2CAP_Hdr(bytes.fromhex(line))))
