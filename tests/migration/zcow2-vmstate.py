#!/usr/bin/env python3
"""Copies the VM state of one internal snapshot out of a zcow2 image.

    zcow2-vmstate.py IMAGE NAME OUT

finds the snapshot named NAME in IMAGE's snapshot table and follows that
snapshot's own L1 and L2 tables from the VM-state offset (the first L1
entry past the virtual size) for its VM-state size, writing the bytes to
OUT.  Exits 0, or prints "BAD: <what>" and exits 1.
"""

import struct
import sys

OFFSET_MASK = 0x00fffffffffffe00
COMPRESSED = 1 << 62
ZERO = 1


class Bad(Exception):
    pass


def main():
    image, name, out = sys.argv[1:4]
    with open(image, "rb") as f:
        data = f.read()
    try:
        if data[:4] != b"ZFI\xfb":
            raise Bad("not a zcow2 image")
        cluster_bits, = struct.unpack_from(">I", data, 20)
        size, = struct.unpack_from(">Q", data, 24)
        count, offset = struct.unpack_from(">IQ", data, 60)
        cluster = 1 << cluster_bits
        l2_bits = cluster_bits - 3
        for _ in range(count):
            offset = (offset + 7) & ~7
            l1_offset, l1_size, id_len, name_len = struct.unpack_from(">QIHH", data, offset)
            vm_state_size, extra_len = struct.unpack_from(">II", data, offset + 32)
            p = offset + 40
            if extra_len >= 8:
                vm_state_size, = struct.unpack_from(">Q", data, p)
            p += extra_len
            sn_name = data[p + id_len:p + id_len + name_len].decode()
            offset = p + id_len + name_len
            if sn_name == name:
                break
        else:
            raise Bad("no snapshot %r" % name)
        per_l1 = cluster << l2_bits
        index = (size + per_l1 - 1) // per_l1
        pos = index * per_l1
        state = bytearray()
        while len(state) < vm_state_size:
            l1i = pos >> (cluster_bits + l2_bits)
            if l1i >= l1_size:
                raise Bad("VM state past the L1 table")
            l2_offset = struct.unpack_from(">Q", data, l1_offset + 8 * l1i)[0] & OFFSET_MASK
            chunk = min(cluster - (pos & (cluster - 1)), vm_state_size - len(state))
            if not l2_offset:
                state += bytes(chunk)
            else:
                l2i = (pos >> cluster_bits) & ((1 << l2_bits) - 1)
                entry, = struct.unpack_from(">Q", data, l2_offset + 8 * l2i)
                if entry & COMPRESSED:
                    raise Bad("compressed VM state")
                host = entry & OFFSET_MASK
                if not host or entry & ZERO:
                    state += bytes(chunk)
                else:
                    at = host + (pos & (cluster - 1))
                    state += data[at:at + chunk]
            pos += chunk
    except (Bad, struct.error) as e:
        print("BAD: %s" % e)
        return 1
    with open(out, "wb") as f:
        f.write(state)
    return 0


if __name__ == "__main__":
    sys.exit(main())
