# Connection keys and their hashes for the connection-tracking test: each
# line is 13 random key bytes in hex and the lookup3 hash of them, written
# here independently of the C++ code.
import random
import struct

MASK = 0xFFFFFFFF


def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & MASK


def mix(a, b, c):
    a = (a - c) & MASK; a ^= rot(c, 4); c = (c + b) & MASK
    b = (b - a) & MASK; b ^= rot(a, 6); a = (a + c) & MASK
    c = (c - b) & MASK; c ^= rot(b, 8); b = (b + a) & MASK
    a = (a - c) & MASK; a ^= rot(c, 16); c = (c + b) & MASK
    b = (b - a) & MASK; b ^= rot(a, 19); a = (a + c) & MASK
    c = (c - b) & MASK; c ^= rot(b, 4); b = (b + a) & MASK
    return a, b, c


def final(a, b, c):
    c ^= b; c = (c - rot(b, 14)) & MASK
    a ^= c; a = (a - rot(c, 11)) & MASK
    b ^= a; b = (b - rot(a, 25)) & MASK
    c ^= b; c = (c - rot(b, 16)) & MASK
    a ^= c; a = (a - rot(c, 4)) & MASK
    b ^= a; b = (b - rot(a, 14)) & MASK
    c ^= b; c = (c - rot(b, 24)) & MASK
    return a, b, c


def hashlittle(data, initval=0):
    """lookup3's byte-wise hash of any length."""
    a = b = c = (0xDEADBEEF + len(data) + initval) & MASK
    rest = data
    while len(rest) > 12:
        w0, w1, w2 = struct.unpack("<III", rest[:12])
        a, b, c = mix((a + w0) & MASK, (b + w1) & MASK, (c + w2) & MASK)
        rest = rest[12:]
    if not rest:
        return c
    tail = rest + bytes(12 - len(rest))
    w0, w1, w2 = struct.unpack("<III", tail)
    return final((a + w0) & MASK, (b + w1) & MASK, (c + w2) & MASK)[2]


# The vectors published with lookup3.
assert hashlittle(b"") == 0xDEADBEEF
assert hashlittle(b"Four score and seven years ago") == 0x17770551
assert hashlittle(b"Four score and seven years ago", 1) == 0xCD628161

rng = random.Random(20261229)
for _ in range(1000):
    key = bytes(rng.getrandbits(8) for _ in range(13))
    print(key.hex(), hashlittle(key))
