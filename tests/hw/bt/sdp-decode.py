#!/usr/bin/python3
# Decodes SDP from hex on standard input, one item a line, written from
# the data element rules of the Bluetooth core standard (header byte:
# type in bits 3-7, size index in bits 0-2; sizes 1, 2, 4, 8, 16 bytes or
# an 8-, 16- or 32-bit length after the header; big-endian values).
#
#   pdu <hex>    an SDP PDU: prints its id, transaction id and parameters
#   attrs <hex>  an attribute list (a sequence of id, value pairs), or a
#                sequence of such lists: one "id value" line a pair, and a
#                "record" line before each list of a sequence of lists
#
# Values print as u8/u16/u32:0x.., uuid:0x.. (16-bit and 32-bit UUIDs and
# 128-bit ones on the base UUID), text:"..", url:"..", bool:0/1, seq(..),
# with text that is not printable as text:<hex>.  Anything malformed ends
# the script with status 1.
import sys

BASE_TAIL = bytes.fromhex("000010008000" "00805f9b34fb")


class Malformed(Exception):
    pass


def element(b, i):
    """Decodes the element at b[i]; returns (value text, index after it)."""
    if i >= len(b):
        raise Malformed("element header past the end")
    h = b[i]
    t, s = h >> 3, h & 7
    i += 1
    if t == 0:
        if s != 0:
            raise Malformed("nil with a size")
        return "nil", i
    if s < 5:
        n = (1, 2, 4, 8, 16)[s]
    else:
        k = (1, 2, 4)[s - 5]
        if i + k > len(b):
            raise Malformed("length past the end")
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    d = b[i:i + n]
    if len(d) != n:
        raise Malformed(f"data of {n} bytes past the end")
    end = i + n
    if t == 1:
        if n > 16 or s >= 5:
            raise Malformed("bad unsigned size")
        return f"u{8 * n}:{int.from_bytes(d, 'big'):#x}", end
    if t == 2:
        return f"s{8 * n}:{int.from_bytes(d, 'big', signed=True)}", end
    if t == 3:
        if n in (2, 4):
            return f"uuid:{int.from_bytes(d, 'big'):#x}", end
        if n == 16:
            if d[4:] == BASE_TAIL:
                return f"uuid:{int.from_bytes(d[:4], 'big'):#x}", end
            return f"uuid128:{d.hex()}", end
        raise Malformed("bad UUID size")
    if t in (4, 8):
        if s < 5:
            raise Malformed("string without a length")
        name = "text" if t == 4 else "url"
        if all(0x20 <= c < 0x7f for c in d):
            return f'{name}:"{d.decode()}"', end
        return f"{name}:{d.hex()}", end
    if t == 5:
        if n != 1:
            raise Malformed("bad boolean size")
        return f"bool:{d[0]}", end
    if t in (6, 7):
        if s < 5:
            raise Malformed("sequence without a length")
        items, j = [], i
        while j < end:
            v, j = element(b[:end], j)
            items.append(v)
        return ("seq(" if t == 6 else "alt(") + " ".join(items) + ")", end
    raise Malformed(f"unknown type {t}")


def sequence_items(b, i):
    """The elements of the sequence at b[i], as (start, end) index pairs."""
    h = b[i]
    if h >> 3 != 6 or (h & 7) < 5:
        raise Malformed("not a sequence")
    _, end = element(b, i)
    k = (1, 2, 4)[(h & 7) - 5]
    j = i + 1 + k
    out = []
    while j < end:
        _, e = element(b, j)
        out.append((j, e))
        j = e
    return out, end


def attribute_list(b, i):
    items, end = sequence_items(b, i)
    if len(items) % 2:
        raise Malformed("attribute list with an odd element count")
    last = -1
    for (a, ae), (v, ve) in zip(items[::2], items[1::2]):
        if b[a] != 0x09:
            raise Malformed("attribute id is not a uint16")
        ident = int.from_bytes(b[a + 1:a + 3], "big")
        if ident <= last:
            raise Malformed("attribute ids not ascending")
        last = ident
        print(f"{ident:#06x} {element(b, v)[0]}")
    return end


def attrs(b):
    if not b:
        print("empty")
        return
    items, end = sequence_items(b, 0)
    if end != len(b):
        raise Malformed("bytes after the list")
    if items and b[items[0][0]] >> 3 == 6:
        for s, _ in items:
            print("record")
            attribute_list(b, s)
    else:
        attribute_list(b, 0)


def pdu(b):
    if len(b) < 5:
        raise Malformed("short PDU")
    pid, tid, plen = b[0], int.from_bytes(b[1:3], "big"), int.from_bytes(b[3:5], "big")
    p = b[5:]
    if plen != len(p):
        raise Malformed("parameter length")
    head = f"pdu={pid:#04x} tid={tid}"
    if pid == 0x01:
        print(f"{head} error={int.from_bytes(p[:2], 'big')}")
    elif pid == 0x03:
        total, count = int.from_bytes(p[0:2], "big"), int.from_bytes(p[2:4], "big")
        handles = [int.from_bytes(p[4 + 4 * k:8 + 4 * k], "big") for k in range(count)]
        cont = p[4 + 4 * count:]
        print(f"{head} total={total} handles={handles} cont={cont.hex()}")
    elif pid in (0x05, 0x07):
        count = int.from_bytes(p[0:2], "big")
        cont = p[2 + count:]
        if not cont or cont[0] + 1 != len(cont):
            raise Malformed("continuation state")
        print(f"{head} count={count} cont={cont.hex()}")
    else:
        raise Malformed("unknown response")


try:
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        data = bytes.fromhex(words[1]) if len(words) > 1 else b""
        {"pdu": pdu, "attrs": attrs}[words[0]](data)
except (Malformed, KeyError, ValueError) as e:
    print(f"malformed: {e}")
    sys.exit(1)
