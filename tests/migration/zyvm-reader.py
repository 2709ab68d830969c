#!/usr/bin/env python3
"""Reads a saved-state stream and lists its records.

    zyvm-reader.py FILE [--json]

checks the header ("ZYVM", version 3), the optional configuration record,
START/PART/END/FULL sections with their footers, command records, the end
byte and the optional VM description (through json.loads), whose "devices"
names must equal the FULL sections in stream order.  Payloads are opaque
to the reader: a section ends at the first footer of its own id after which
the rest of the stream still reads as records.  Prints one line per record
(or, with --json, one JSON object) and exits 0; a malformed stream prints
"BAD: <what>" and exits 1.
"""

import json
import struct
import sys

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


def records(b, at, known):
    """The records from at to the end byte: (list, offset after the end byte)."""
    if at >= len(b):
        raise Bad("no end byte")
    t = b[at]
    if t == EOF_:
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
            rest, end = records(b, q + 5, known)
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
