#!/usr/bin/env python3
"""Reads a record/replay log with struct and prints one line per event.

    log-form.py LOG

The header is checked (be32 version 0xE02007, then 8 zero bytes); the
events follow as "<kind> <fields...>" in decimal, up to and including
"end".  Exits 1 with "BAD: <what>" on a log it cannot read.
"""

import struct
import sys


class Bad(Exception):
    pass


def take(data, at, fmt):
    size = struct.calcsize(fmt)
    if at + size > len(data):
        raise Bad("truncated at %d" % at)
    return struct.unpack_from(fmt, data, at), at + size


def input_event(data, at):
    (kind,), at = take(data, at, ">I")
    if kind == 0:
        (value_kind,), at = take(data, at, ">I")
        if value_kind == 0:
            (number,), at = take(data, at, ">q")
            fields = ["number", number]
        else:
            (code,), at = take(data, at, ">I")
            fields = ["code", code]
        (down,), at = take(data, at, ">B")
        return ["key"] + fields + [down], at
    if kind == 1:
        (button, down), at = take(data, at, ">IB")
        return ["button", button, down], at
    (axis, value), at = take(data, at, ">Iq")
    return ["rel" if kind == 2 else "abs", axis, value], at


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        (version, zero1, zero2), at = take(data, 0, ">III")
        if version != 0xE02007 or zero1 or zero2:
            raise Bad("header %r" % data[:12])
        lines = []
        while True:
            (kind,), at = take(data, at, ">B")
            if kind == 0:
                (count,), at = take(data, at, ">I")
                lines.append("instructions %d" % count)
            elif kind == 1:
                lines.append("interrupt")
            elif kind == 2:
                lines.append("exception")
            elif kind == 3:
                (checkpoint, async_kind), at = take(data, at, ">BB")
                fields = []
                if async_kind in (0, 4):
                    (event_id,), at = take(data, at, ">Q")
                    fields = [event_id]
                elif async_kind == 1:
                    fields, at = input_event(data, at)
                elif async_kind == 3:
                    (index, length), at = take(data, at, ">BI")
                    fields = [index, data[at:at + length].hex()]
                    at += length
                elif async_kind == 5:
                    (index, flags, length), at = take(data, at, ">BII")
                    fields = [index, flags, data[at:at + length].hex()]
                    at += length
                lines.append(" ".join(str(x) for x in
                                      ["async", checkpoint, async_kind] + fields))
            elif 4 <= kind <= 12:
                lines.append("shutdown %d" % (kind - 4))
            elif kind == 13:
                (res, offset), at = take(data, at, ">iI")
                lines.append("char-write %d %d" % (res, offset))
            elif kind == 14:
                (length,), at = take(data, at, ">I")
                lines.append("char-read %s" % data[at:at + length].hex())
                at += length
            elif kind == 15:
                (res,), at = take(data, at, ">i")
                lines.append("char-read-error %d" % res)
            elif kind == 16:
                (frames,), at = take(data, at, ">I")
                lines.append("audio-out %d" % frames)
            elif kind == 17:
                (frames, wpos), at = take(data, at, ">II")
                at += 16 * frames
                lines.append("audio-in %d %d" % (frames, wpos))
            elif kind == 18 or kind == 19:
                (value,), at = take(data, at, ">q")
                lines.append("clock %d %d" % (kind - 18, value))
            elif 20 <= kind <= 28:
                lines.append("checkpoint %d" % (kind - 20))
            elif kind == 29:
                lines.append("end")
                break
            else:
                raise Bad("kind %d at %d" % (kind, at - 1))
        if at != len(data):
            raise Bad("%d bytes after the end" % (len(data) - at))
    except Bad as e:
        print("BAD: %s" % e)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
