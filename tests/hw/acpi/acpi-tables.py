#!/usr/bin/env python3
"""Finish and check the ACPI tables a test BIOS copied out of fw_cfg.

    acpi-tables.py DUMP OUTDIR

DUMP is what the dump BIOS wrote to its debug console: for each pass "P"
and the pass digit, then files as their zero-ended name, a four-byte
little-endian length and the bytes (a name may come twice in a pass).

For every read of "etc/acpi/tables" the script runs "etc/table-loader" as
a firmware does: each file loaded where it chooses (the high zone at the
top of the guest's first 256 MiB, growing down; the F segment from
0xF0000 up), pointers added, checksums computed.  It then finds the RSDP
by scanning the F segment, as an operating system does, and walks RSDP,
RSDT (and XSDT), every table they list, and the FADT's FACS and DSDT,
checking each checksum, signature, length and pointer.  Every checksum
record must cover exactly one table reached, and no byte of a loaded file
may lie outside the tables reached.

Each table is written to OUTDIR/pass<P>[-read<R>]/<SIG>.dat (SSDT2.dat
and so on for a repeated signature), ready for "iasl -d"; the RSDP, which
has no table header, goes to rsdp.bin beside them.  One line per read goes to standard output:

    pass P read R: loader L rsdp N tables T: SIG SIG ...

listing the file sizes and the RSDT's signatures in order.  Every fault
found is printed to standard error; the exit status is then 1 (2 for a
malformed dump or a usage error).
"""

import os
import struct
import sys

LOADER = "etc/table-loader"
RSDP_FILE = "etc/acpi/rsdp"
TABLES = "etc/acpi/tables"

RECORD = 128
NAME_SIZE = 56
CMD_ALLOCATE, CMD_ADD_POINTER, CMD_ADD_CHECKSUM, CMD_WRITE_POINTER = 1, 2, 3, 4
ZONE_HIGH, ZONE_FSEG = 1, 2

HIGH_TOP = 0x10000000
FSEG_BASE, FSEG_END = 0xF0000, 0x100000
HEADER = 36


class DumpError(Exception):
    pass


def parse_dump(data):
    """[(pass number, [(name, bytes)])] in the order written."""
    passes = []
    at = 0
    while at < len(data):
        if data[at:at + 1] == b"P" and at + 1 < len(data) and chr(data[at + 1]).isdigit():
            passes.append((data[at + 1] - ord("0"), []))
            at += 2
            continue
        end = data.find(b"\0", at)
        if not passes or end < 0 or end - at >= NAME_SIZE or end + 5 > len(data):
            raise DumpError("malformed dump at offset %#x" % at)
        name = data[at:end].decode("ascii", "replace")
        (length,) = struct.unpack_from("<I", data, end + 1)
        at = end + 5
        if at + length > len(data):
            raise DumpError("%s cut short at offset %#x" % (name, at))
        passes[-1][1].append((name, data[at:at + length]))
        at += length
    return passes


def cstr(field):
    return field.split(b"\0", 1)[0].decode("ascii", "replace")


class Firmware:
    """Guest memory as the firmware fills it while running one script."""

    def __init__(self, files, faults):
        self.files = files  # name -> bytes as read from fw_cfg
        self.faults = faults
        self.loaded = {}  # name -> [address, bytearray, zone]
        self.high_next = HIGH_TOP
        self.fseg_next = FSEG_BASE
        self.checksums = []  # (record, file name, checksum offset, start, length)

    def fault(self, text):
        self.faults.append(text)

    def file(self, field, what, record):
        name = cstr(field)
        if field[NAME_SIZE - 1] != 0:
            self.fault("record %d: %s name %r lacks its terminating zero" % (record, what, name))
        got = self.loaded.get(name)
        if got is None:
            self.fault("record %d: %s %r was not allocated before" % (record, what, name))
        return name, got

    def allocate(self, r, record):
        name = cstr(r[4:4 + NAME_SIZE])
        align, zone = struct.unpack_from("<IB", r, 60)
        if name in self.loaded:
            self.fault("record %d: %r allocated twice" % (record, name))
            return
        # fw_cfg's directory keeps 55 characters of a name, as the record does.
        body = next((b for n, b in self.files.items() if n[:NAME_SIZE - 1] == name), None)
        if body is None:
            self.fault("record %d: allocate of %r, which fw_cfg does not offer" % (record, name))
            return
        if align == 0 or align & (align - 1):
            self.fault("record %d: alignment %#x of %r is not a power of two" % (record, align, name))
            return
        if zone == ZONE_HIGH:
            address = (self.high_next - len(body)) & ~(align - 1)
            self.high_next = address
        elif zone == ZONE_FSEG:
            address = (self.fseg_next + align - 1) & ~(align - 1)
            self.fseg_next = address + len(body)
            if self.fseg_next > FSEG_END:
                self.fault("record %d: %r (%d bytes) does not fit in the F segment"
                           % (record, name, len(body)))
                return
        else:
            self.fault("record %d: unknown zone %d for %r" % (record, zone, name))
            return
        self.loaded[name] = [address, bytearray(body), zone]

    def add_pointer(self, r, record):
        dst_name, dst = self.file(r[4:4 + NAME_SIZE], "pointer destination", record)
        src_name, src = self.file(r[60:60 + NAME_SIZE], "pointer source", record)
        offset, size = struct.unpack_from("<IB", r, 116)
        if dst is None or src is None:
            return
        if size not in (1, 2, 4, 8):
            self.fault("record %d: pointer size %d" % (record, size))
            return
        if offset + size > len(dst[1]):
            self.fault("record %d: pointer at %#x+%d outside %r (%d bytes)"
                       % (record, offset, size, dst_name, len(dst[1])))
            return
        target = int.from_bytes(dst[1][offset:offset + size], "little")
        if target >= len(src[1]):
            self.fault("record %d: pointer in %r at %#x to offset %#x, past the end of %r"
                       % (record, dst_name, offset, target, src_name))
        value = target + src[0]
        if value >> (8 * size):
            self.fault("record %d: address %#x does not fit the %d-byte pointer in %r at %#x"
                       % (record, value, size, dst_name, offset))
        dst[1][offset:offset + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")

    def add_checksum(self, r, record):
        name, f = self.file(r[4:4 + NAME_SIZE], "checksum file", record)
        at, start, length = struct.unpack_from("<III", r, 60)
        if f is None:
            return
        body = f[1]
        if start + length > len(body) or not start <= at < start + length:
            self.fault("record %d: checksum at %#x over [%#x, +%#x) does not fit %r (%d bytes)"
                       % (record, at, start, length, name, len(body)))
            return
        body[at] = (body[at] - sum(body[start:start + length])) & 0xFF
        self.checksums.append((record, name, at, start, length))

    def run(self, script):
        if len(script) % RECORD:
            self.fault("%s is %d bytes, not whole records" % (LOADER, len(script)))
        for record in range(len(script) // RECORD):
            r = script[record * RECORD:(record + 1) * RECORD]
            (cmd,) = struct.unpack_from("<I", r, 0)
            if cmd == 0:
                continue
            if cmd == CMD_ALLOCATE:
                self.allocate(r, record)
            elif cmd == CMD_ADD_POINTER:
                self.add_pointer(r, record)
            elif cmd == CMD_ADD_CHECKSUM:
                self.add_checksum(r, record)
            elif cmd == CMD_WRITE_POINTER:
                # fw_cfg here has no DMA interface to write through.
                self.fault("record %d: write-pointer, but fw_cfg offers no DMA" % record)
            else:
                self.fault("record %d: unknown command %#x" % (record, cmd))

    def locate(self, address, length):
        """(file name, offset) holding [address, address + length), or None."""
        for name, (base, body, _) in self.loaded.items():
            if base <= address and address + length <= base + len(body):
                return name, address - base
        return None


class Walk:
    """The tables reached from the RSDP, with the bytes they cover."""

    def __init__(self, fw):
        self.fw = fw
        self.tables = []  # (signature, bytes) in the order reached
        self.starts = {}  # (file name, offset) -> (signature, length) of each table reached
        self.covered = {name: bytearray(len(f[1])) for name, f in fw.loaded.items()}
        self.seen = set()

    def fault(self, text):
        self.fw.fault(text)

    def cover(self, address, length):
        where = self.fw.locate(address, length)
        name, off = where
        self.covered[name][off:off + length] = b"\1" * length
        return bytes(self.fw.loaded[name][1][off:off + length])

    def table(self, address, what, want=None, checksum=True):
        """The table at address, checked; None when it cannot be read."""
        head = self.fw.locate(address, 8)
        if head is None:
            self.fault("%s at %#x lies in no loaded file" % (what, address))
            return None
        name, off = head
        body = self.fw.loaded[name][1]
        sig = bytes(body[off:off + 4]).decode("ascii", "replace")
        (length,) = struct.unpack_from("<I", body, off + 4)
        if want and sig != want:
            self.fault("%s at %#x has signature %r, not %r" % (what, address, sig, want))
        minimum = 64 if sig == "FACS" else HEADER
        if length < minimum or self.fw.locate(address, length) is None:
            self.fault("%s %s at %#x: length %d outside %r" % (what, sig, address, length, name))
            return None
        t = self.cover(address, length)
        self.starts[(name, off)] = (sig, length)
        if checksum and sum(t) & 0xFF:
            self.fault("%s %s at %#x: checksum off by %#x" % (what, sig, address, sum(t) & 0xFF))
        if address not in self.seen:
            self.seen.add(address)
            self.tables.append((sig, t))
        return t

    def rsdp(self):
        found = []
        for name, (base, body, _) in self.fw.loaded.items():
            for off in range(0, len(body) - 19):
                a = base + off
                if FSEG_BASE <= a < FSEG_END and a % 16 == 0 and body[off:off + 8] == b"RSD PTR ":
                    if sum(body[off:off + 20]) & 0xFF == 0:
                        found.append(a)
        if not found:
            self.fault("no RSDP with a valid checksum on a 16-byte boundary of the F segment")
            return None
        if len(found) > 1:
            self.fault("%d RSDPs in the F segment" % len(found))
        address = found[0]
        name, off = self.fw.locate(address, 20)
        body = self.fw.loaded[name][1]
        revision = body[off + 15]
        length = 20
        if revision >= 2:
            length = 0
            if self.fw.locate(address, 24) is not None:
                (length,) = struct.unpack_from("<I", body, off + 20)
            if length < 36 or self.fw.locate(address, length) is None:
                self.fault("RSDP revision %d length %d outside %r" % (revision, length, name))
                length = 20
            elif sum(body[off:off + length]) & 0xFF:
                self.fault("RSDP extended checksum off")
        r = self.cover(address, length)
        self.starts[(name, off)] = ("RSDP", length)
        self.tables.append(("RSDP", r))
        return r

    def check_checksum_records(self):
        """Each checksum record covers one whole table reached, at its field."""
        for record, name, at, start, length in self.fw.checksums:
            sig, table_length = self.starts.get((name, start), (None, 0))
            if sig is None:
                self.fault("record %d: checksum over %r at %#x, where no table reached starts"
                           % (record, name, start))
            elif sig == "RSDP":
                # A revision-0 RSDP may be summed over all 36 bytes: its tail
                # is zero, and the 20-byte sum was checked on the walk.
                if (at - start, length) not in ((8, 20), (8, 36), (32, table_length)):
                    self.fault("record %d: RSDP checksum at +%#x over %d bytes"
                               % (record, at - start, length))
            elif at - start != 9 or length != table_length:
                self.fault("record %d: %s checksum at +%#x over %d bytes, not +0x9 over %d"
                           % (record, sig, at - start, length, table_length))

    def listed(self, table, what, entry):
        out = []
        for at in range(HEADER, len(table) - entry + 1, entry):
            address = int.from_bytes(table[at:at + entry], "little")
            t = self.table(address, "%s entry %d" % (what, (at - HEADER) // entry))
            if t is not None:
                out.append(t)
        if (len(table) - HEADER) % entry:
            self.fault("%s length %d leaves a partial entry" % (what, len(table)))
        return out

    def fadt(self, t):
        if len(t) < 44:
            self.fault("FADT of %d bytes holds no FACS and DSDT addresses" % len(t))
            return
        facs32, dsdt32 = struct.unpack_from("<II", t, 36)
        facs, dsdt = facs32, dsdt32
        if len(t) >= 148:
            xfacs, xdsdt = struct.unpack_from("<QQ", t, 132)
            for what, x, v in (("FACS", xfacs, facs32), ("DSDT", xdsdt, dsdt32)):
                if x and v and x != v:
                    self.fault("FADT: X_%s %#x differs from %s %#x" % (what, x, what, v))
            facs, dsdt = facs or xfacs, dsdt or xdsdt
        if not facs:
            self.fault("FADT points to no FACS")
        else:
            self.table(facs, "FADT's FACS", "FACS", checksum=False)
        if not dsdt:
            self.fault("FADT points to no DSDT")
        else:
            self.table(dsdt, "FADT's DSDT", "DSDT")

    def run(self):
        r = self.rsdp()
        if r is None:
            return []
        (rsdt_address,) = struct.unpack_from("<I", r, 16)
        rsdt_sigs = []
        roots = []
        if rsdt_address:
            rsdt = self.table(rsdt_address, "RSDP's RSDT", "RSDT")
            if rsdt is not None:
                roots.append(("RSDT", rsdt, 4))
        if len(r) >= 36:
            (xsdt_address,) = struct.unpack_from("<Q", r, 24)
            if xsdt_address:
                xsdt = self.table(xsdt_address, "RSDP's XSDT", "XSDT")
                if xsdt is not None:
                    roots.append(("XSDT", xsdt, 8))
        if not roots:
            self.fault("the RSDP points to no RSDT or XSDT")
        for what, root, entry in roots:
            for t in self.listed(root, what, entry):
                sig = t[:4].decode("ascii", "replace")
                if what == "RSDT":
                    rsdt_sigs.append(sig)
                if sig == "FACP":
                    self.fadt(t)
        self.check_checksum_records()
        for name, f in self.fw.loaded.items():
            stray = [i for i, b in enumerate(f[1]) if b and not self.covered[name][i]]
            if stray:
                self.fault("%r: %d bytes from offset %#x belong to no table reached"
                           % (name, len(stray), stray[0]))
        return rsdt_sigs


def check_read(files, outdir):
    """Faults, RSDT signatures, for one read; the tables go to outdir."""
    faults = []
    for need in (LOADER, RSDP_FILE, TABLES):
        if need not in files:
            faults.append("the dump lacks %s" % need)
    if faults:
        return faults, []
    fw = Firmware(files, faults)
    fw.run(files[LOADER])
    for name in files:
        if name != LOADER and name not in fw.loaded:
            faults.append("%s is never allocated" % name)
    walk = Walk(fw)
    sigs = walk.run()
    os.makedirs(outdir, exist_ok=True)
    count = {}
    for sig, t in walk.tables:
        if sig == "RSDP":
            with open(os.path.join(outdir, "rsdp.bin"), "wb") as out:
                out.write(t)
            continue
        count[sig] = count.get(sig, 0) + 1
        safe = "".join(c if c.isalnum() else "_" for c in sig)
        suffix = str(count[sig]) if count[sig] > 1 else ""
        with open(os.path.join(outdir, safe + suffix + ".dat"), "wb") as out:
            out.write(t)
    return faults, sigs


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: %s DUMP OUTDIR\n" % argv[0])
        return 2
    try:
        with open(argv[1], "rb") as f:
            passes = parse_dump(f.read())
    except (OSError, DumpError) as e:
        sys.stderr.write("%s: %s\n" % (argv[1], e))
        return 2
    if not passes:
        sys.stderr.write("%s: no pass\n" % argv[1])
        return 2
    failed = False
    for number, dumped in passes:
        # Each read of the tables file is linked with the pass's other files.
        reads = [b for n, b in dumped if n == TABLES] or [None]
        for read, tables in enumerate(reads):
            files = {n: b for n, b in dumped if n != TABLES}
            if tables is not None:
                files[TABLES] = tables
            where = "pass%d" % number + ("-read%d" % read if read else "")
            faults, sigs = check_read(files, os.path.join(argv[2], where))
            for fault in faults:
                sys.stderr.write("pass %d read %d: %s\n" % (number, read, fault))
            failed = failed or bool(faults)
            print("pass %d read %d: loader %d rsdp %d tables %d: %s"
                  % (number, read, len(files.get(LOADER, b"")), len(files.get(RSDP_FILE, b"")),
                     len(files.get(TABLES, b"")), " ".join(sigs)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
