#!/usr/bin/python3
# Decodes H4 packets (one per line, in hex) with scapy's HCI layers and
# prints one line of fields per packet: the outside check of the packets
# the emulated controller sends.  A line "end" is answered with "end", so
# that one process serves a whole test program.
import sys

from scapy.layers.bluetooth import (HCI_ACL_Hdr, HCI_Cmd_Complete_Read_BD_Addr,
                                    HCI_Event_Command_Complete, HCI_Event_Command_Status,
                                    HCI_Event_Disconnection_Complete, HCI_Event_Hdr,
                                    HCI_Event_Number_Of_Completed_Packets, HCI_Hdr)
from scapy.packet import Raw


def payload_hex(layer):
    raw = layer.getlayer(Raw)
    return raw.load.hex() if raw else ""


def describe(pkt):
    if pkt.haslayer(HCI_Event_Hdr):
        ev = pkt[HCI_Event_Hdr]
        body = bytes(ev.payload)
        if len(body) != ev.len:
            return "bad length %d != %d" % (len(body), ev.len)
        out = "event 0x%02x len %d" % (ev.code, ev.len)
        if pkt.haslayer(HCI_Event_Command_Complete):
            cc = pkt[HCI_Event_Command_Complete]
            out += " complete opcode 0x%04x status %d" % (cc.opcode, cc.status)
            if pkt.haslayer(HCI_Cmd_Complete_Read_BD_Addr):
                out += " addr " + pkt[HCI_Cmd_Complete_Read_BD_Addr].addr
            rest = payload_hex(cc)
            if rest:
                out += " rest " + rest
        elif pkt.haslayer(HCI_Event_Command_Status):
            cs = pkt[HCI_Event_Command_Status]
            out += " status %d opcode 0x%04x" % (cs.status, cs.opcode)
        elif pkt.haslayer(HCI_Event_Disconnection_Complete):
            dc = pkt[HCI_Event_Disconnection_Complete]
            out += " disconnected handle 0x%03x reason 0x%02x" % (dc.handle, dc.reason)
        elif pkt.haslayer(HCI_Event_Number_Of_Completed_Packets):
            out += " completed " + body.hex()
        else:
            out += " params " + body.hex()
        return out
    if pkt.haslayer(HCI_ACL_Hdr):
        acl = pkt[HCI_ACL_Hdr]
        data = bytes(acl.payload)
        return "acl handle 0x%03x pb %d bc %d len %d data %s" % (
            acl.handle, acl.PB, acl.BC, acl.len, data.hex())
    return "type %d %s" % (pkt.type, bytes(pkt.payload).hex())


for line in sys.stdin:
    line = line.strip()
    if line == "end":
        print("end", flush=True)
    elif line:
        print(describe(HCI_Hdr(bytes.fromhex(line))))
