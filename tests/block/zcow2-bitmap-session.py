#!/usr/bin/env python3
"""Persistent dirty bitmaps of a zcow2 image across runs of the program.

    zcow2-bitmap-session.py ZYVA BLK_TOOL DIR

makes a zcow2 image with BLK_TOOL, adds a persistent bitmap through the
machine protocol, writes through the exerciser and quits; the next run
finds the same bitmap (same SHA-256, same count) and removes it, and the
run after that finds none.  BLK_TOOL's check is clean after every run, and
its repairing check in between keeps the bitmap.
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.
"""

import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("block_session",
                                              os.path.join(HERE, "block-session.py"))
bs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bs)
Fail, check, Session = bs.Fail, bs.check, bs.Session


def bitmaps(s):
    for b in s.cmd("query-block"):
        if b["device"] == "d0":
            return b.get("dirty-bitmaps", [])
    raise Fail("no d0")


def run(zyva, tool, d):
    img = os.path.join(d, "b.zcow2")
    subprocess.run([tool, "create", "zcow2", img, "64M"], check=True,
                   stdout=subprocess.DEVNULL)

    # The exerciser prints on standard output: the monitor is a socket.
    def start():
        sock = os.path.join(d, "z.sock")
        if os.path.exists(sock):
            os.unlink(sock)
        return Session([zyva, "-M", "none", "-display", "none", "-S",
                        "-zmp", "unix:z.sock,server=on,wait=off",
                        "-drive", "if=none,id=d0,format=zcow2,file=" + img], d, sock)

    def checked(what, *repair):
        r = subprocess.run([tool, "check", *repair, img], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        check(r.returncode == 0, "check after %s: %r" % (what, r.stdout))

    s = start()
    try:
        s.cmd("block-dirty-bitmap-add", {"node": "d0", "name": "b0", "persistent": True})
        s.cmd("human-monitor-command",
              {"command-line": 'zyva-io d0 "write -P 0x33 1M 192k"'})
        s.cmd("human-monitor-command",
              {"command-line": 'zyva-io d0 "write -P 0x44 40M 512"'})
        before = s.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": "b0"})
        got = bitmaps(s)
        check(len(got) == 1 and got[0]["name"] == "b0" and got[0]["count"] == 4 * 65536,
              "bitmaps %r" % got)
    finally:
        s.close()
    checked("the first run")
    # A repairing check opens the image read-write: the bitmap goes through
    # a load and a store.
    checked("the first run", "-r", "all")

    s = start()
    try:
        got = bitmaps(s)
        check(len(got) == 1 and got[0]["name"] == "b0" and got[0]["count"] == 4 * 65536,
              "bitmaps after restart %r" % got)
        after = s.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": "b0"})
        check(after == before, "sha256 %r != %r" % (after, before))
        check(s.error("block-dirty-bitmap-add",
                      {"node": "d0", "name": "b0", "persistent": True}) ==
              "Can't make bitmap 'b0' persistent in 'd0': Bitmap with the same name is "
              "already stored", "second add")
        s.cmd("block-dirty-bitmap-remove", {"node": "d0", "name": "b0"})
    finally:
        s.close()
    checked("the removal")

    s = start()
    try:
        check(bitmaps(s) == [], "bitmaps after removal %r" % bitmaps(s))
    finally:
        s.close()


def main():
    try:
        run(sys.argv[1], sys.argv[2], sys.argv[3])
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
