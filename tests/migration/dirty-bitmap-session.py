#!/usr/bin/env python3
"""Dirty bitmaps of block nodes across a migration between two instances.

    dirty-bitmap-session.py ZYVA BLK_TOOL DIR SCENARIO [IDE_IMAGE]

Scenarios:
  "cancelled"  a source with a persistent bitmap on a zcow2 drive and the
               dirty-bitmaps capability cancels its migration in the pause
               before switch-over and quits; a fresh run finds the bitmap
               in the image, same SHA-256 and count.
  "arrives"    the Xbox on IDE_IMAGE (the IDE guest, without its exit
               device: it halts once done) writes its disk, whose bitmap
               goes to a destination with an image of its own: the same
               SHA-256 and count on both ends, and the destination's
               bitmap records its own writes once it runs.
  "arrives_postcopy"  the same with the bits sent after a switch to
               postcopy, into a destination that already runs.
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.  Every wait is
bounded.
"""

import importlib.util
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("migrate_test",
                                              os.path.join(HERE, "migrate-test.py"))
mt = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mt)
Fail, check, check_eq, Program, TIMEOUT = mt.Fail, mt.check, mt.check_eq, mt.Program, mt.TIMEOUT


def make_image(tool, path):
    subprocess.run([tool, "create", "zcow2", path, "64M"], check=True,
                   stdout=subprocess.DEVNULL, timeout=TIMEOUT)


def bitmaps(p, device):
    for b in p.c.ok("query-block"):
        if b["device"] == device:
            return b.get("dirty-bitmaps", [])
    raise Fail("no %s" % device)


def sha256(p, device, name):
    return p.c.ok("x-debug-block-dirty-bitmap-sha256", {"node": device, "name": name})["sha256"]


def capabilities(p, *names):
    p.c.ok("migrate-set-capabilities",
           {"capabilities": [{"capability": n, "state": True} for n in names]})


def hmp(p, line):
    return p.c.ok("human-monitor-command", {"command-line": line})


def cancelled(zyva, tool, d, _image):
    img = os.path.join(d, "c.zcow2")
    make_image(tool, img)
    drive = ["-drive", "if=none,id=d0,format=zcow2,file=" + img]

    src = Program(zyva, d, "src", drive)
    try:
        src.c.ok("block-dirty-bitmap-add", {"node": "d0", "name": "b0", "persistent": True})
        hmp(src, 'zyva-io d0 "write -P 0x33 1M 192k"')
        hmp(src, 'zyva-io d0 "write -P 0x44 40M 512"')
        before = sha256(src, "d0", "b0")
        src.events_on()
        capabilities(src, "dirty-bitmaps", "pause-before-switchover")
        src.c.ok("migrate", {"uri": "exec:cat > /dev/null"})
        src.migration_events(("pre-switchover",))
        src.c.ok("migrate_cancel")
        check_eq(src.migration_events(), ["cancelling", "cancelled"], "cancel events")
        got = bitmaps(src, "d0")
        check(len(got) == 1 and got[0]["status"] == "active", "bitmaps after cancel %r" % got)
        src.c.send("quit")
        check_eq(src.exit_status(), 0, "exit status: %s" % src.stderr())
    finally:
        src.quit()

    again = Program(zyva, d, "again", drive)
    try:
        got = bitmaps(again, "d0")
        check(len(got) == 1 and got[0]["name"] == "b0" and got[0]["count"] == 4 * 65536,
              "bitmaps of the next run %r" % got)
        check_eq(sha256(again, "d0", "b0"), before, "sha256 of the next run")
    finally:
        again.quit()


def console(d, name):
    path = os.path.join(d, name + ".txt")
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def arrives(zyva, tool, d, image, postcopy=False):
    # In postcopy a granule a sector: the bitmap's 131072 granules still to
    # send keep precopy from ending, so only the switch can end it.
    granularity = 512 if postcopy else 65536
    granules = 3 if postcopy else 2
    for name in ("src", "dst"):
        make_image(tool, os.path.join(d, name + ".zcow2"))
    port = mt.free_port()

    def drive(name):
        return ["-drive", "file=%s.zcow2,format=zcow2,index=0,media=disk,locked=on" % name]

    dst = Program(zyva, d, "dst", ["-S", "-incoming", "tcp:127.0.0.1:%d" % port] + drive("dst"),
                  image=image)
    src = Program(zyva, d, "src", ["-S"] + drive("src"), image=image)
    try:
        # The bitmap is there before the guest's first write.
        src.c.ok("block-dirty-bitmap-add", {"node": "ide0-hd0", "name": "g", "persistent": True,
                                            "granularity": granularity})
        src.c.ok("cont")
        deadline = time.monotonic() + TIMEOUT
        while "written\n" not in console(d, "src"):
            check(src.p.poll() is None, "the source ended: %s" % src.stderr())
            check(time.monotonic() < deadline, "the guest did not write: %r" % console(d, "src"))
            time.sleep(0.02)
        # Sector 100, then sectors 200-201.
        want = bitmaps(src, "ide0-hd0")
        check(len(want) == 1 and want[0]["count"] == granules * granularity,
              "source bitmaps %r" % want)
        want_sha = sha256(src, "ide0-hd0", "g")

        capabilities(src, "dirty-bitmaps")
        if postcopy:
            # A downtime limit of 1 ms keeps the threshold far below the
            # bitmap's pending granules.
            src.events_on()
            src.c.ok("migrate-set-parameters", {"downtime-limit": 1})
            src.c.ok("migrate", {"uri": "tcp:127.0.0.1:%d" % port})
            src.c.ok("migrate-start-postcopy")
            check_eq(src.migration_events(("postcopy-active",) + mt.ENDED),
                     ["setup", "active", "postcopy-active"], "source events to postcopy")
            check_eq(src.migration_events(), ["completed"], "source events after postcopy")
            check_eq(src.wait_migration()["status"], "completed", "query-migrate")
        else:
            mt.migrate_ok(src, "tcp:127.0.0.1:%d" % port)
        dst.wait_status("paused")
        check("load of migration failed" not in dst.stderr(), dst.stderr())
        got = bitmaps(dst, "ide0-hd0")
        check(len(got) == 1 and got[0]["name"] == "g" and
              got[0]["count"] == granules * granularity, "destination bitmaps %r" % got)
        check_eq(sha256(dst, "ide0-hd0", "g"), want_sha, "sha256 on the destination")
        # Switched on before the destination runs: its writes count.
        dst.c.ok("cont")
        dst.wait_status("running")
        hmp(dst, 'zyva-io ide0-hd0 "write -P 0x55 32M 512"')
        got = bitmaps(dst, "ide0-hd0")
        check(len(got) == 1 and got[0]["count"] == (granules + 1) * granularity and
              got[0]["status"] == "active", "destination bitmaps after a write %r" % got)
    finally:
        src.quit()
        dst.quit()


def arrives_postcopy(zyva, tool, d, image):
    arrives(zyva, tool, d, image, postcopy=True)


SCENARIOS = {"cancelled": cancelled, "arrives": arrives, "arrives_postcopy": arrives_postcopy}


def main():
    zyva, tool, d, scenario = sys.argv[1:5]
    image = sys.argv[5] if len(sys.argv) > 5 else None
    try:
        SCENARIOS[scenario](zyva, tool, d, image)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
