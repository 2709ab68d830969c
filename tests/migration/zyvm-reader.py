#!/usr/bin/env python3
"""Reads a saved-state stream and lists its records.

    zyvm-reader.py FILE [--json]

checks the header ("ZYVM", version 3), the optional configuration record,
START/PART/END/FULL sections with their footers, command records, the end
byte and the optional VM description (through json.loads), whose "devices"
names must equal the FULL sections in stream order.  Payloads are opaque
to the reader except those of "ram", whose RAM records it reads (MEM_SIZE
entries, page records by kind, compressed pages inflated); a section ends
at the first footer of its own id after which the payload (for "ram") and
the rest of the stream still read as records.  Prints one line per record
(or, with --json, one JSON object) and exits 0; a malformed stream prints
"BAD: <what>" and exits 1.
"""

import json
import struct
import sys
import zlib

EOF_, START, PART, END, FULL, SUB, VMDESC, CONFIG, COMMAND = range(9)
FOOTER = 0x7E
NAMES = {START: "START", PART: "PART", END: "END", FULL: "FULL"}
COMMANDS = {1: ("OPEN_RETURN_PATH", 0), 2: ("PING", 4), 3: ("POSTCOPY_ADVISE", None),
            4: ("POSTCOPY_LISTEN", 0), 5: ("POSTCOPY_RUN", 0),
            6: ("POSTCOPY_RAM_DISCARD", None), 7: ("PACKAGED", 4)}


class Bad(Exception):
    pass


def be32(b, at):
    if at + 4 > len(b):
        raise Bad("short be32 at %d" % at)
    return struct.unpack_from(">I", b, at)[0]


RAM_FLAGS = {0x02: "ZERO", 0x04: "MEM_SIZE", 0x08: "PAGE", 0x10: "EOS", 0x40: "XBZRLE",
             0x100: "COMPRESS_PAGE"}
RAM_CONTINUE = 0x20


def ram_payload(b, named):
    """The RAM records of a "ram" section's payload, which ends with EOS:
    {"mem_size": [[id, length], ...] or None, "counts": {kind: n},
    "continued": n, "named": whether a block id came so far}.  named tells
    whether an earlier section named a block, which continue records of
    this one may refer to.  Compressed pages must inflate to 4096 bytes."""
    out = {"mem_size": None, "counts": {}, "continued": 0}
    at = 0
    while True:
        if at + 8 > len(b):
            raise Bad("ram: short record at %d" % at)
        word = struct.unpack_from(">Q", b, at)[0]
        at += 8
        flags, addr = word & 0xfff, word & ~0xfff
        kind = RAM_FLAGS.get(flags & ~RAM_CONTINUE)
        if kind is None:
            raise Bad("ram: flags %#x" % flags)
        out["counts"][kind] = out["counts"].get(kind, 0) + 1
        if kind == "EOS":
            if at != len(b):
                raise Bad("ram: %d bytes after EOS" % (len(b) - at))
            out["named"] = named
            return out
        if kind == "MEM_SIZE":
            entries = []
            left = addr
            while left > 0:
                n = b[at] if at < len(b) else 0
                if n == 0 or at + 1 + n + 8 > len(b):
                    raise Bad("ram: MEM_SIZE entry at %d" % at)
                length = struct.unpack_from(">Q", b, at + 1 + n)[0]
                entries.append([b[at + 1:at + 1 + n].decode(), length])
                at += 1 + n + 8
                left -= length
            if left != 0:
                raise Bad("ram: MEM_SIZE lengths exceed the total")
            out["mem_size"] = entries
            continue
        if flags & RAM_CONTINUE:
            if not named:
                raise Bad("ram: continue record before a block id")
            out["continued"] += 1
        else:
            n = b[at] if at < len(b) else 0
            if n == 0:
                raise Bad("ram: block id at %d" % at)
            at += 1 + n
            named = True
        if kind == "ZERO":
            at += 1
        elif kind == "PAGE":
            at += 4096
        elif kind == "XBZRLE":
            if at + 3 > len(b) or b[at] != 1:
                raise Bad("ram: XBZRLE encoding at %d" % at)
            n = struct.unpack_from(">H", b, at + 1)[0]
            if n > 4096:
                raise Bad("ram: XBZRLE length %d" % n)
            at += 3 + n
        else:
            n = be32(b, at)
            if len(zlib.decompress(b[at + 4:at + 4 + n])) != 4096:
                raise Bad("ram: compressed page at %d" % at)
            at += 4 + n
        if at > len(b):
            raise Bad("ram: record past the section")


def records(b, at, known):
    """The records from at to the end byte: (list, offset after the end byte)."""
    if at >= len(b):
        raise Bad("no end byte")
    t = b[at]
    if t == EOF_:
        # Checked here as well, so that a footer's bytes inside a payload
        # that ended it too early are given up for the next footer.
        if at + 1 < len(b) and b[at + 1] != VMDESC:
            raise Bad("byte %d after the end byte" % b[at + 1])
        return [{"type": "EOF"}], at + 1
    if t == COMMAND:
        if at + 5 > len(b):
            raise Bad("short command")
        cmd, length = struct.unpack_from(">HH", b, at + 1)
        if cmd not in COMMANDS:
            raise Bad("command %d" % cmd)
        name, fixed = COMMANDS[cmd]
        if fixed is not None and fixed != length:
            raise Bad("%s of length %d" % (name, length))
        rest, end = records(b, at + 5 + length, known)
        return [{"type": "COMMAND", "name": name}] + rest, end
    if t not in NAMES:
        raise Bad("record type %d at %d" % (t, at))
    sid = be32(b, at + 1)
    p = at + 5
    rec = {"type": NAMES[t], "section_id": sid}
    if t in (START, FULL):
        n = b[p] if p < len(b) else 0
        if n == 0 or p + 1 + n + 8 > len(b):
            raise Bad("id string at %d" % p)
        rec["idstr"] = b[p + 1:p + 1 + n].decode()
        rec["instance_id"], rec["version_id"] = struct.unpack_from(">II", b, p + 1 + n)
        p += 1 + n + 8
        known = dict(known)
        known[sid] = rec["idstr"]
    elif sid not in known:
        raise Bad("section %d not introduced" % sid)
    else:
        rec["idstr"] = known[sid]
    mark = bytes([FOOTER]) + struct.pack(">I", sid)
    q = b.find(mark, p)
    while q >= 0:
        try:
            # RAM payloads are read, so a footer's bytes inside a page
            # cannot end them.
            after = known
            if rec["idstr"] == "ram":
                rec["ram"] = ram_payload(b[p:q], known.get("ram named", False))
                after = dict(known)
                after["ram named"] = rec["ram"]["named"]
            rest, end = records(b, q + 5, after)
            rec["payload"] = q - p
            return [rec] + rest, end
        except Bad:
            q = b.find(mark, q + 1)
    raise Bad("no footer for section %d (%s)" % (sid, rec["idstr"]))


def read_stream(b):
    if len(b) < 8 or b[:4] != b"ZYVM":
        raise Bad("magic")
    version = be32(b, 4)
    if version != 3:
        raise Bad("version %d" % version)
    at = 8
    out = {"version": version, "configuration": None}
    if at < len(b) and b[at] == CONFIG:
        n = be32(b, at + 1)
        out["configuration"] = b[at + 5:at + 5 + n].decode()
        at += 5 + n
    recs, at = records(b, at, {})
    out["records"] = recs
    out["vmdesc"] = None
    if at < len(b):
        if b[at] != VMDESC:
            raise Bad("byte %d after the end byte" % b[at])
        n = be32(b, at + 1)
        text = b[at + 5:at + 5 + n]
        if len(text) != n:
            raise Bad("short description")
        desc = json.loads(text)
        fulls = [r["idstr"] for r in recs if r["type"] == "FULL"]
        names = [d["name"] for d in desc["devices"]]
        if names != fulls:
            raise Bad("description devices %r, FULL sections %r" % (names, fulls))
        out["vmdesc"] = desc
    return out


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        s = read_stream(data)
    except Bad as e:
        print("BAD: %s" % e)
        return 1
    if "--json" in sys.argv[2:]:
        print(json.dumps(s))
        return 0
    print("version %d" % s["version"])
    print("configuration %s" % (s["configuration"] if s["configuration"] is not None else "-"))
    for r in s["records"]:
        if r["type"] in ("START", "FULL"):
            print("%s %d %s %d v%d %d" % (r["type"], r["section_id"], r["idstr"],
                                          r["instance_id"], r["version_id"], r["payload"]))
        elif r["type"] in ("PART", "END"):
            print("%s %d %s %d" % (r["type"], r["section_id"], r["idstr"], r["payload"]))
        elif r["type"] == "COMMAND":
            print("COMMAND %s" % r["name"])
        else:
            print("EOF")
    print("vmdesc %s" % ("-" if s["vmdesc"] is None else len(s["vmdesc"]["devices"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
