#!/usr/bin/env python3
"""An XBZRLE encoder of its own, checked against the program's encodings.

    xbzrle-oracle.py FILE

FILE holds records of an old page, a new page (4096 bytes each), a
big-endian 32-bit signed encoded length (-1: did not fit in 4096 bytes)
and the encoded bytes.  Prints "PASS" or "FAIL: <what>" and exits 0 or 1.
"""

import struct
import sys

PAGE = 4096


def put_len(n):
    if n < 0x80:
        return bytes([n])
    return bytes([(n & 0x7f) | 0x80, n >> 7])


def encode(old, new, cap):
    out = bytearray()
    i = 0
    while i < PAGE:
        if len(out) + 2 > cap:
            return None
        start = i
        while i < PAGE and old[i] == new[i]:
            i += 1
        if i - start == PAGE:
            return b""
        if i == PAGE:
            break
        out += put_len(i - start)
        if len(out) + 2 > cap:
            return None
        start = i
        while i < PAGE and old[i] != new[i]:
            i += 1
        out += put_len(i - start)
        if len(out) + (i - start) > cap:
            return None
        out += new[start:i]
    return bytes(out)


def main():
    data = open(sys.argv[1], "rb").read()
    pos = 0
    n = 0
    while pos < len(data):
        old = data[pos:pos + PAGE]
        new = data[pos + PAGE:pos + 2 * PAGE]
        (length,) = struct.unpack(">i", data[pos + 2 * PAGE:pos + 2 * PAGE + 4])
        pos += 2 * PAGE + 4
        got = None
        if length >= 0:
            got = data[pos:pos + length]
            pos += length
        want = encode(old, new, PAGE)
        if got != want:
            print("FAIL: pair %d: %s, expected %s" % (
                n, "overflow" if got is None else "%d bytes" % len(got),
                "overflow" if want is None else "%d bytes" % len(want)))
            return 1
        n += 1
    print("PASS" if n else "FAIL: no pairs")
    return 0 if n else 1


if __name__ == "__main__":
    sys.exit(main())
