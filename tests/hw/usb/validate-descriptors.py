#!/usr/bin/env python3
"""Checks USB descriptors against the USB 2.0 specification (chapter 9,
hub class chapter 11) and the HID 1.11 specification.

Input: a JSON file, a list of devices, each with
  name, speed ("full" or "high"),
  device (hex), configs (list of hex), strings ({index: hex}),
  reports ({interface number: hex}, HID report descriptors),
  qualifier (hex or null), hub (hex or absent).
Prints one line per problem and exits 1 when there is any.  Each
"--allow TEXT" names a known deviation: problems containing TEXT are
printed as allowed and not counted.
"""
import json
import sys

problems = []


def fail(dev, msg):
    problems.append(f"{dev['name']} ({dev['speed']}): {msg}")


def u16(b, i):
    return b[i] | b[i + 1] << 8


def check_device(dev, d):
    if len(d) != 18 or d[0] != 18 or d[1] != 1:
        fail(dev, f"device descriptor length/type {len(d)} {d[:2]}")
        return None
    bcd = u16(d, 2)
    if bcd not in (0x0100, 0x0110, 0x0200, 0x0210, 0x0300):
        fail(dev, f"bcdUSB 0x{bcd:04x}")
    mps0 = d[7]
    if mps0 not in (8, 16, 32, 64):
        fail(dev, f"bMaxPacketSize0 {mps0}")
    if dev["speed"] == "high" and mps0 != 64:
        fail(dev, "a high-speed device's bMaxPacketSize0 must be 64")
    if d[17] < 1 or d[17] != len(dev["configs"]):
        fail(dev, f"bNumConfigurations {d[17]} for {len(dev['configs'])} configurations")
    return d


def parse_report(dev, r):
    """Walks the short items; returns the input report sizes in bits by
    report ID and whether collections balance."""
    depth = 0
    size = count = 0
    report_id = 0
    bits = {}
    i = 0
    while i < len(r):
        prefix = r[i]
        if prefix == 0xFE:  # long item
            i += 3 + r[i + 1]
            continue
        n = (0, 1, 2, 4)[prefix & 3]
        data = int.from_bytes(bytes(r[i + 1:i + 1 + n]), "little")
        tag = prefix & 0xFC
        if i + 1 + n > len(r):
            fail(dev, "report descriptor item runs past the end")
            return bits, False
        if tag == 0xA0:
            depth += 1
        elif tag == 0xC0:
            depth -= 1
            if depth < 0:
                fail(dev, "End Collection without Collection")
                return bits, False
        elif tag == 0x74:
            size = data
        elif tag == 0x94:
            count = data
        elif tag == 0x84:
            report_id = data
        elif tag == 0x80:  # Input
            bits[report_id] = bits.get(report_id, 0) + size * count
        i += 1 + n
    return bits, depth == 0


def check_config(dev, c, index, reports):
    if len(c) < 9 or c[0] != 9 or c[1] not in (2, 7):
        fail(dev, f"configuration {index} header {c[:2]}")
        return
    if u16(c, 2) != len(c):
        fail(dev, f"wTotalLength {u16(c, 2)} for {len(c)} bytes")
    if not c[7] & 0x80:
        fail(dev, "bmAttributes bit 7 must be set")
    if c[7] & 0x1F:
        fail(dev, "bmAttributes reserved bits set")
    if c[8] > 250:
        fail(dev, f"bMaxPower {c[8]}")
    interfaces = set()
    iface = None
    eps_seen = eps_wanted = 0
    hid_report_len = {}
    in_mps = {}
    i = 9
    while i < len(c):
        ln = c[i]
        if ln < 2 or i + ln > len(c):
            fail(dev, f"descriptor at {i} of length {ln} runs past the block")
            return
        typ = c[i + 1]
        d = c[i:i + ln]
        if typ == 4:
            if ln != 9:
                fail(dev, f"interface length {ln}")
            if iface is not None and eps_seen != eps_wanted:
                fail(dev, f"interface {iface} has {eps_seen} of {eps_wanted} endpoints")
            iface = d[2]
            if d[3] == 0:
                interfaces.add(iface)
            eps_seen, eps_wanted = 0, d[4]
        elif typ == 5:
            if ln not in (7, 9):
                fail(dev, f"endpoint length {ln}")
            eps_seen += 1
            addr, attr, mps, interval = d[2], d[3], u16(d, 4), d[6]
            if addr & 0x70 or addr & 0x0F == 0:
                fail(dev, f"endpoint address 0x{addr:02x}")
            xfer = attr & 3
            if xfer != 1 and attr & 0x3C:
                fail(dev, f"endpoint 0x{addr:02x} attributes 0x{attr:02x}")
            if mps & 0xE000:
                fail(dev, f"endpoint 0x{addr:02x} wMaxPacketSize reserved bits")
            size = mps & 0x7FF
            if xfer == 3:
                if dev["speed"] == "full" and (size > 64 or not 1 <= interval <= 255):
                    fail(dev, f"full-speed interrupt endpoint 0x{addr:02x} size {size} interval {interval}")
                if dev["speed"] == "high" and (size > 1024 or not 1 <= interval <= 16):
                    fail(dev, f"high-speed interrupt endpoint 0x{addr:02x} size {size} interval {interval}")
            if xfer == 0:
                fail(dev, "a control endpoint besides endpoint 0")
            if addr & 0x80:
                in_mps[iface] = size
        elif typ == 0x21:
            num = d[5] if ln > 5 else 0
            if ln != 6 + 3 * num:
                fail(dev, f"HID descriptor length {ln} for {num} descriptors")
            for k in range(num):
                if d[6 + 3 * k] == 0x22:
                    hid_report_len[iface] = u16(d, 7 + 3 * k)
        i += ln
    if iface is not None and eps_seen != eps_wanted:
        fail(dev, f"interface {iface} has {eps_seen} of {eps_wanted} endpoints")
    if len(interfaces) != c[4]:
        fail(dev, f"bNumInterfaces {c[4]} for {len(interfaces)} interfaces")
    for nr, ln in hid_report_len.items():
        r = reports.get(str(nr))
        if r is None:
            fail(dev, f"no report descriptor for interface {nr}")
            continue
        if ln != len(r):
            fail(dev, f"HID descriptor says {ln} report bytes, the report descriptor has {len(r)}")
        bits, balanced = parse_report(dev, r)
        if not balanced:
            fail(dev, "collections do not balance")
        for rid, b in bits.items():
            nbytes = (b + 7) // 8 + (1 if rid else 0)
            if b % 8:
                fail(dev, f"input report {rid} is {b} bits, not whole bytes")
            if nr in in_mps and nbytes > in_mps[nr]:
                fail(dev, f"input report {rid} of {nbytes} bytes exceeds wMaxPacketSize {in_mps[nr]}")


def check_strings(dev, strings):
    for idx, s in strings.items():
        if int(idx) == 0:
            if len(s) < 4 or s[0] != len(s) or s[1] != 3 or len(s) % 2:
                fail(dev, f"language table {s}")
            continue
        if len(s) < 2 or s[0] != len(s) or s[1] != 3 or len(s) % 2:
            fail(dev, f"string {idx}: length {s[0] if s else None} for {len(s)} bytes")


def check_qualifier(dev, q, device):
    if q is None:
        return
    if len(q) != 10 or q[0] != 10 or q[1] != 6:
        fail(dev, f"device qualifier {q}")
        return
    if q[9] != 0:
        fail(dev, "device qualifier reserved byte")
    if u16(q, 2) < 0x0200:
        fail(dev, "a device qualifier belongs to a USB 2.0 device")


def check_hub(dev, h):
    if len(h) < 7 or h[0] != len(h) or h[1] != 0x29:
        fail(dev, f"hub descriptor {h}")
        return
    ports = h[2]
    removable = (ports + 1 + 7) // 8
    if len(h) < 7 + removable + 1:
        fail(dev, f"hub descriptor of {len(h)} bytes for {ports} ports")
    if u16(h, 3) & 0xFF00:
        fail(dev, "hub characteristics reserved bits")


def main():
    args = sys.argv[1:]
    allowed = []
    while len(args) >= 2 and args[0] == "--allow":
        allowed.append(args[1])
        args = args[2:]
    with open(args[0]) as f:
        devices = json.load(f)
    for dev in devices:
        d = check_device(dev, bytes.fromhex(dev["device"]))
        reports = {k: bytes.fromhex(v) for k, v in dev.get("reports", {}).items()}
        for n, c in enumerate(dev["configs"]):
            check_config(dev, bytes.fromhex(c), n, reports)
        check_strings(dev, {k: bytes.fromhex(v) for k, v in dev.get("strings", {}).items()})
        q = dev.get("qualifier")
        check_qualifier(dev, bytes.fromhex(q) if q else None, d)
        if "hub" in dev:
            check_hub(dev, bytes.fromhex(dev["hub"]))
    counted = [p for p in problems if not any(a in p for a in allowed)]
    for p in problems:
        print(("" if p in counted else "allowed: ") + p)
    print(f"{len(devices)} devices checked, {len(counted)} problems")
    return 1 if counted else 0


if __name__ == "__main__":
    sys.exit(main())
