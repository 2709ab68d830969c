#!/usr/bin/env python3
"""The console's picture through a saved state, end to end.

    nv2a-snapshot.py ZYVA TOOLS IMAGE DIR SCENARIO

runs the Xbox machine in DIR on IMAGE (guests/xbox-nv2a-scene.asm: it draws
a picture through the 3D class, sets a mode to show it, prints "drawn", and
draws a second triangle over it once a byte arrives on its first UART,
printing "again").  TOOLS holds blk-tool.  A run that is never saved is the
oracle: its two screendumps are what the others must show.

Scenarios: "loadvm" (savevm at the picture, quit, -loadvm in a new
process: the same picture, and the guest's next draw lands on it),
"migrate" (the same over a live migration to a second process) and
"stop_cont" (the machine stopped and continued many times: the GPU pauses
with it and goes on) and "old_stream" (a stream without the NV2A's and
the AGP bridge's sections, as a build before them made it, still loads,
with a warning that the display was not in it).
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.  Every wait is
bounded.
"""

import importlib.util
import json
import os
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The snapshot tests' client and helpers.
found = importlib.util.spec_from_file_location(
    "snapshot_session", os.path.join(HERE, "..", "..", "..", "migration", "snapshot-session.py"))
ss = importlib.util.module_from_spec(found)
found.loader.exec_module(ss)
# The stream reader of the migration tests.
found = importlib.util.spec_from_file_location(
    "zyvm_reader", os.path.join(HERE, "..", "..", "..", "migration", "zyvm-reader.py"))
reader = importlib.util.module_from_spec(found)
found.loader.exec_module(reader)
Fail, check, Session, TIMEOUT = ss.Fail, ss.check, ss.Session, ss.TIMEOUT

WARNING = "holds no display state"


class Console:
    """One run of the console: its debug console in NAME.txt, its first
    UART on NAME.ser (a socket the run listens on)."""

    def __init__(self, zyva, image, d, name, extra=()):
        self.d = d
        self.name = name
        self.con = os.path.join(d, name + ".txt")
        argv = [zyva, "-machine", "xbox", "-bios", image, "-nodefaults", "-display", "none",
                "-debugcon", "file:%s.txt" % name,
                "-chardev", "socket,id=ser,path=%s.ser,server=on,wait=off" % name,
                "-serial", "chardev:ser"] + list(extra)
        self.s = Session(argv, d, name + ".sock")

    def text(self):
        try:
            with open(self.con) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_text(self, want):
        deadline = time.time() + TIMEOUT
        while self.text() != want:
            check(time.time() < deadline, "%s: debug console %r, not %r; %s" %
                  (self.name, self.text(), want, self.s.stderr()))
            time.sleep(0.05)

    def kick(self):
        """One byte on the guest's UART."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(os.path.join(self.d, self.name + ".ser"))
        sock.sendall(b"g")
        # Held until the guest answered: closing may drop the byte.
        return sock

    def shot(self, tag):
        path = os.path.join(self.d, "%s-%s.ppm" % (self.name, tag))
        check(self.s.human("screendump %s" % path) == "", "screendump")
        with open(path, "rb") as f:
            return f.read()

    def close(self):
        self.s.close()


def reference(zyva, image, d):
    c = Console(zyva, image, d, "ref")
    try:
        c.wait_text("drawn\n")
        first = c.shot("1")
        sock = c.kick()
        c.wait_text("drawn\nagain\n")
        sock.close()
        second = c.shot("2")
    finally:
        c.close()
    check(first != second, "the second draw changed nothing")
    return first, second


def check_restored(c, first, second, before):
    """c shows the saved picture, with no warning, and the guest's next
    draw gives the reference's second picture."""
    check(c.shot("1") == first, "%s: the loaded picture differs from the saved one" % c.name)
    check(WARNING not in c.s.stderr(), "%s: %s" % (c.name, c.s.stderr()))
    sock = c.kick()
    c.wait_text(before + "again\n")
    sock.close()
    check(c.shot("2") == second, "%s: the next draw differs from the reference's" % c.name)


def loadvm(zyva, tools, image, d):
    first, second = reference(zyva, image, d)
    ss.make_zcow2(tools, d, "a.zcow2", "16M")
    drive = ["-drive", "file=a.zcow2,if=none,id=d0"]
    a = Console(zyva, image, d, "a", drive)
    try:
        a.wait_text("drawn\n")
        check(a.s.human("savevm s1") == "", "savevm")
        check(a.shot("1") == first, "a: the picture before the save differs from the reference's")
    finally:
        a.close()
    b = Console(zyva, image, d, "b", drive + ["-loadvm", "s1"])
    try:
        check_restored(b, first, second, "")
    finally:
        b.close()


def migrate(zyva, tools, image, d):
    first, second = reference(zyva, image, d)
    dst = Console(zyva, image, d, "dst", ["-incoming", "unix:%s" % os.path.join(d, "mig.sock")])
    try:
        src = Console(zyva, image, d, "src")
        try:
            src.wait_text("drawn\n")
            src.s.cmd("migrate", {"uri": "unix:%s" % os.path.join(d, "mig.sock")})
            deadline = time.time() + TIMEOUT
            while True:
                info = src.s.cmd("query-migrate")
                if info.get("status") == "completed":
                    break
                check(info.get("status") not in ("failed", "cancelled"), "migration %r" % info)
                check(time.time() < deadline, "migration did not complete: %r" % info)
                time.sleep(0.05)
        finally:
            src.close()
        deadline = time.time() + TIMEOUT
        while dst.s.status() != "running":
            check(time.time() < deadline, "the destination does not run")
            time.sleep(0.05)
        check_restored(dst, first, second, "")
    finally:
        dst.close()


def stop_cont(zyva, tools, image, d):
    first, second = reference(zyva, image, d)
    c = Console(zyva, image, d, "c")
    try:
        c.wait_text("drawn\n")
        for _ in range(20):
            c.s.cmd("stop")
            c.s.cmd("cont")
        check_restored(c, first, second, "drawn\n")
    finally:
        c.close()


def without_sections(data, drop):
    """The stream data without the FULL sections whose id string ends with
    one of drop: a stream as a build without those sections made it."""
    stream = reader.read_stream(data)
    at = 8
    if stream["configuration"] is not None:
        at += 5 + len(stream["configuration"].encode())
    out = bytearray(data[:at])
    for r in stream["records"]:
        t = r["type"]
        if t == "EOF":
            size = 1
        elif t == "COMMAND":
            size = 5 + struct.unpack_from(">H", data, at + 3)[0]
        elif t in ("START", "FULL"):
            size = 5 + 1 + len(r["idstr"].encode()) + 8 + r["payload"] + 5
        else:
            size = 5 + r["payload"] + 5
        if not (t == "FULL" and r["idstr"].endswith(drop)):
            out += data[at:at + size]
        at += size
    desc = stream["vmdesc"]
    if desc is not None:
        desc["devices"] = [dev for dev in desc["devices"] if not dev["name"].endswith(drop)]
        text = json.dumps(desc).encode()
        out += bytes([reader.VMDESC]) + struct.pack(">I", len(text)) + text
    return bytes(out)


def old_stream(zyva, tools, image, d):
    """A stream without the NV2A's and the bridge's sections still loads:
    the destination runs on, with a warning that the display was not in
    the stream."""
    src = Console(zyva, image, d, "src")
    try:
        src.wait_text("drawn\n")
        src.s.cmd("migrate", {"uri": "exec:cat > %s" % os.path.join(d, "st.zyvm")})
        deadline = time.time() + TIMEOUT
        while src.s.cmd("query-migrate").get("status") != "completed":
            check(time.time() < deadline, "migration did not complete")
            time.sleep(0.05)
    finally:
        src.close()
    with open(os.path.join(d, "st.zyvm"), "rb") as f:
        data = f.read()
    old = without_sections(data, ("/nv2a", "/xbox-agp"))
    check(len(old) < len(data), "no section was dropped")
    names = [r["idstr"] for r in reader.read_stream(old)["records"] if r["type"] == "FULL"]
    check(not any(n.endswith(("/nv2a", "/xbox-agp")) for n in names), "left: %r" % names)
    with open(os.path.join(d, "old.zyvm"), "wb") as f:
        f.write(old)
    dst = Console(zyva, image, d, "dst", ["-incoming", "exec:cat old.zyvm"])
    try:
        deadline = time.time() + TIMEOUT
        while dst.s.status() != "running":
            check(time.time() < deadline, "the destination does not run: %s" % dst.s.stderr())
            time.sleep(0.05)
        check(WARNING in dst.s.stderr(), "no warning: %r" % dst.s.stderr())
        dst.shot("1")
    finally:
        dst.close()
    check(dst.s.p.returncode == 0, "destination exit %r" % dst.s.p.returncode)


def main():
    zyva, tools, image, d, which = sys.argv[1:6]
    try:
        {"loadvm": loadvm, "migrate": migrate, "stop_cont": stop_cont,
         "old_stream": old_stream}[which](zyva, tools, image, d)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
