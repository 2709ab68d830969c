#!/usr/bin/env python3
"""Snapshots, device-state files and the description dump, end to end.

    snapshot-session.py ZYVA TOOLS IMAGE DIR SCENARIO

starts ZYVA in DIR and talks the machine protocol as a management client
would.  TOOLS is the directory holding blk-tool, IMAGE the counting Xbox
flash image (xbox-regs).  Scenarios: "hmp" (savevm, loadvm, delvm, info
snapshots over two zcow2 drives), "refusals" (a raw drive beside, no
zcow2 drive, a disk-only snapshot), "loadvm_option"
(-loadvm of a snapshot and of a missing one), "vmstate" (a snapshot's VM
state read out of the image by zcow2-vmstate.py and listed by
zyvm-reader.py), "devstate" (xen-save-devices-state in one process,
xen-load-devices-state in another; the disk lock), "dump" (-dump-vmstate),
"xbox_ram" (guest RAM through savevm, loadvm and -loadvm, with the dirty-RAM
image as IMAGE).
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.  Every wait is
bounded.
"""

import importlib.util
import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The machine-protocol client of the block tests.
spec = importlib.util.spec_from_file_location(
    "block_session", os.path.join(HERE, "..", "block", "block-session.py"))
bs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bs)
Fail, check, TIMEOUT = bs.Fail, bs.check, bs.TIMEOUT


class Session(bs.Session):
    """The block tests' client on a unix socket, keeping the program's
    standard error for the failure messages."""

    def __init__(self, argv, cwd, sock_name):
        self.err_path = os.path.join(cwd, sock_name + ".err")
        self.errf = open(self.err_path, "wb")
        path = os.path.join(cwd, sock_name)
        self.p = subprocess.Popen(argv + ["-zmp", "unix:%s,server=on,wait=off" % sock_name],
                                  cwd=cwd, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=self.errf)
        # The caller never gets a program whose start failed: it ends here.
        try:
            self.buf = b""
            self.dec = json.JSONDecoder()
            self.events = []
            deadline = time.time() + TIMEOUT
            while True:
                check(self.p.poll() is None, "the program ended: %s" % self.stderr())
                try:
                    self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    self.sock.connect(path)
                    break
                except OSError:
                    self.sock.close()
                    check(time.time() < deadline, "no socket %s" % path)
                    time.sleep(0.05)
            self.read()
            self.cmd("zmp_capabilities")
        except BaseException:
            self.p.kill()
            self.p.wait()
            raise

    def stderr(self):
        self.errf.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def human(self, line):
        out = self.cmd("human-monitor-command", {"command-line": line})
        return out.replace("\r\n", "\n")

    def status(self):
        return self.cmd("query-status")["status"]

    def close(self):
        try:
            self.raw("quit")
        except (Fail, OSError):
            pass
        try:
            self.p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.sock.close()
        self.errf.close()


def blk_tool(tools, *args):
    return subprocess.run([os.path.join(tools, "blk-tool")] + list(args),
                          capture_output=True, text=True, timeout=TIMEOUT)


def make_zcow2(tools, d, name, size="4M"):
    r = blk_tool(tools, "create", "zcow2", os.path.join(d, name), size)
    check(r.returncode == 0, "create %s: %s" % (name, r.stderr))


def check_images(tools, d, *names):
    for name in names:
        r = blk_tool(tools, "check", os.path.join(d, name))
        check(r.returncode == 0, "check %s: %s%s" % (name, r.stdout, r.stderr))


def image_bytes(tools, d, name, length):
    """The first length bytes a zcow2 image shows (with its lock free)."""
    r = subprocess.run([os.path.join(tools, "blk-tool"), "read", os.path.join(d, name), "0",
                        str(length)], capture_output=True, timeout=TIMEOUT)
    check(r.returncode == 0, "read %s: %r" % (name, r.stderr))
    return r.stdout


def none_machine(zyva, *drives):
    argv = [zyva, "-machine", "none", "-nodefaults", "-display", "none"]
    for i, img in enumerate(drives):
        argv += ["-drive", "file=%s,if=none,id=d%d" % (img, i)]
    return argv


def tags(listing):
    """The tags of the complete list of "info snapshots"."""
    complete = listing.split("\nList of partial")[0]
    return re.findall(r"^--\s+(\S+)\s+\d+ ", complete, re.M)


def hmp(zyva, tools, image, d):
    make_zcow2(tools, d, "a.zcow2")
    make_zcow2(tools, d, "b.zcow2")
    s = Session(none_machine(zyva, "a.zcow2", "b.zcow2"), d, "z.sock")
    try:
        # zyva-io prints to the program's output; the data is read from
        # the image once the program has ended.
        s.human('zyva-io d0 "write -P 0xaa 0 64k"')
        check(s.human("savevm s1") == "", "savevm s1")
        check(s.status() == "running", "running after savevm")
        s.human('zyva-io d0 "write -P 0x55 0 64k"')
        check(tags(s.human("info snapshots")) == ["s1"], "listing")
        check(s.human("loadvm s1") == "", "loadvm s1")
        check(s.status() == "running", "running after loadvm")

        before = time.time()
        check(s.human("savevm") == "", "unnamed savevm")
        after = time.time()
        names = [t for t in tags(s.human("info snapshots")) if t != "s1"]
        check(len(names) == 1, "unnamed listing %r" % names)
        allowed = {time.strftime("vm-%Y%m%d%H%M%S", time.localtime(t))
                   for t in range(int(before) - 2, int(after) + 3)}
        check(names[0] in allowed, "unnamed name %s" % names[0])

        # The same name again replaces the snapshot on every disk.
        check(s.human("savevm s1") == "", "savevm s1 again")
        for dev in ("d0", "d1"):
            own = [x["name"] for x in s.cmd("query-block")[int(dev[1])]["inserted"]["image"]
                   .get("snapshots", [])]
            check(own.count("s1") == 1, "%s snapshots %r" % (dev, own))
        check(s.human("delvm s1") == "", "delvm")
        check(tags(s.human("info snapshots")) == names, "after delvm")

        # A snapshot only one disk has is a partial one.
        s.cmd("blockdev-snapshot-internal-sync", {"device": "d1", "name": "only1"})
        listing = s.human("info snapshots")
        check("List of partial (non-loadable) snapshots on 'd1':" in listing and
              "only1" in listing.split("partial")[1], "partial %r" % listing)
        out = s.human("loadvm only1")
        check(out == "Device 'd0' does not have the requested snapshot 'only1'\n", out)
    finally:
        s.close()
    check_images(tools, d, "a.zcow2", "b.zcow2")
    check(image_bytes(tools, d, "a.zcow2", 65536) == b"\xaa" * 65536, "reverted to s1")


def refusals(zyva, tools, image, d):
    make_zcow2(tools, d, "a.zcow2")
    make_zcow2(tools, d, "b.zcow2")
    with open(os.path.join(d, "r.img"), "wb") as f:
        f.truncate(1 << 20)
    s = Session(none_machine(zyva, "a.zcow2", "r.img"), d, "z1.sock")
    try:
        out = s.human("savevm s1")
        check(out == "Device 'd1' is writable but does not support snapshots\n", out)
        check(s.status() == "running", "running after the raw refusal")
    finally:
        s.close()

    s = Session(none_machine(zyva), d, "z2.sock")
    try:
        out = s.human("savevm s1")
        check(out == "No block device can accept snapshots\n", out)
        check(s.status() == "running", "running without disks")
    finally:
        s.close()

    # A snapshot the block layer made alone has no VM state: nothing is
    # reverted.
    s = Session(none_machine(zyva, "b.zcow2"), d, "z3.sock")
    try:
        s.human('zyva-io d0 "write -P 0x11 0 4k"')
        s.cmd("blockdev-snapshot-internal-sync", {"device": "d0", "name": "disk"})
        s.human('zyva-io d0 "write -P 0x22 0 4k"')
        out = s.human("loadvm disk")
        check(out == "This is a disk-only snapshot. Revert to it  offline using zyva-img\n", out)
    finally:
        s.close()
    check(image_bytes(tools, d, "b.zcow2", 4096) == b"\x22" * 4096, "not reverted")

    check_images(tools, d, "a.zcow2", "b.zcow2")


def loadvm_option(zyva, tools, image, d):
    make_zcow2(tools, d, "a.zcow2")
    s = Session(none_machine(zyva, "a.zcow2"), d, "z1.sock")
    try:
        s.human('zyva-io d0 "write -P 0xaa 0 64k"')
        check(s.human("savevm s1") == "", "savevm")
        s.human('zyva-io d0 "write -P 0x55 0 64k"')
    finally:
        s.close()
    s = Session(none_machine(zyva, "a.zcow2") + ["-loadvm", "s1"], d, "z2.sock")
    try:
        check(s.status() == "running", "started from s1")
    finally:
        s.close()
    check(image_bytes(tools, d, "a.zcow2", 65536) == b"\xaa" * 65536, "s1's data")
    s = Session(none_machine(zyva, "a.zcow2") + ["-loadvm", "nosuch"], d, "z3.sock")
    try:
        check(s.status() == "prelaunch", "a missing snapshot leaves the machine unstarted")
        check("Device 'd0' does not have the requested snapshot 'nosuch'" in s.stderr(),
              "error %r" % s.stderr())
    finally:
        s.close()
    check_images(tools, d, "a.zcow2")


def read_stream(path):
    r = subprocess.run([sys.executable, os.path.join(HERE, "zyvm-reader.py"), path, "--json"],
                       capture_output=True, text=True, timeout=TIMEOUT)
    check(r.returncode == 0, "reader: %s%s" % (r.stdout, r.stderr))
    return json.loads(r.stdout)


def vmstate(zyva, tools, image, d):
    make_zcow2(tools, d, "a.zcow2")
    s = Session(none_machine(zyva, "a.zcow2"), d, "z.sock")
    try:
        check(s.human("savevm s1") == "", "savevm")
    finally:
        s.close()
    check_images(tools, d, "a.zcow2")
    r = subprocess.run([sys.executable, os.path.join(HERE, "zcow2-vmstate.py"),
                        os.path.join(d, "a.zcow2"), "s1", os.path.join(d, "s1.zyvm")],
                       capture_output=True, text=True, timeout=TIMEOUT)
    check(r.returncode == 0, "zcow2-vmstate: %s" % r.stdout)
    st = read_stream(os.path.join(d, "s1.zyvm"))
    check(st["configuration"] == "none", "configuration %r" % st["configuration"])
    check(st["records"][-1]["type"] == "EOF", "end byte")
    check(st["vmdesc"] is not None and st["vmdesc"]["page_size"] == 4096, "description")
    check("globalstate" in [x.get("idstr") for x in st["records"]], "globalstate section")


ROUND = re.compile(r"^round (\d+) bad (\d+)$")


def rounds(path, skip=0, upto=None, cut=None):
    """The complete "round N bad M" lines of the console from byte skip on
    (up to byte upto), as (N, M); the first line is dropped when it may be
    cut: when skip is not 0, or when cut says so (a console that starts
    from a snapshot taken within a line)."""
    with open(path, "rb") as f:
        f.seek(skip)
        text = f.read(-1 if upto is None else upto - skip).decode(errors="replace")
    parts = text.split("\n")[:-1]
    if (skip if cut is None else cut) and parts:
        parts = parts[1:]
    out = []
    for line in parts:
        m = ROUND.match(line)
        check(m is not None, "console line %r" % line)
        out.append((int(m.group(1)), int(m.group(2))))
    return out


def wait_rounds(path, n, skip=0, cut=None):
    deadline = time.time() + TIMEOUT
    while True:
        if os.path.exists(path):
            got = rounds(path, skip, None, cut)
            if len(got) >= n:
                return got
        check(time.time() < deadline, "%s stays short" % path)
        time.sleep(0.05)


def xbox_ram(zyva, tools, image, d):
    """The dirty-RAM guest (IMAGE) through savevm, rounds that overwrite
    its RAM, loadvm, and -loadvm in a new process: each time the rounds
    go on from the snapshot's with "bad 0", which they would not if the
    snapshot lacked the guest's RAM."""
    make_zcow2(tools, d, "a.zcow2", "256M")
    con = os.path.join(d, "con.txt")
    xbox = [zyva, "-machine", "xbox", "-bios", image, "-nodefaults", "-display", "none",
            "-drive", "file=a.zcow2,if=none,id=d0"]
    s = Session(xbox + ["-debugcon", "file:con.txt"], d, "z.sock")
    try:
        # The snapshot's round is at least the last one printed before.
        first = wait_rounds(con, 3)[-1][0]
        check(s.human("savevm s1") == "", "savevm")
        check(s.status() == "running", "running after savevm")
        # Stopped, so that nothing is printed between the mark and loadvm.
        top = wait_rounds(con, len(rounds(con)) + 5)[-1][0]
        s.cmd("stop")
        mark = os.path.getsize(con)
        top = max(top, max(n for n, _ in rounds(con)))
        check(s.human("loadvm s1") == "", "loadvm")
        s.cmd("cont")
        after = wait_rounds(con, 3, mark)
        check(first <= after[0][0] < top - 2, "rounds from the snapshot on: %r, before %d..%d" %
              (after[:3], first, top))
        # A line cut by the stop is finished by the snapshot's rounds.
        every = rounds(con, 0, mark) + rounds(con, mark)
        check(all(bad == 0 for _, bad in every), "bad pages %r" % [r for r in every if r[1]][:5])
    finally:
        s.close()
    check_images(tools, d, "a.zcow2")

    # Compressed pages: s2 is saved and loaded with two threads each way.
    con2 = os.path.join(d, "con2.txt")
    s = Session(xbox + ["-debugcon", "file:con2.txt", "-loadvm", "s1"], d, "z2.sock")
    try:
        got = wait_rounds(con2, 3, 0, True)
        check(first <= got[0][0] < top - 2 and all(bad == 0 for _, bad in got),
              "-loadvm rounds %r, before %d..%d" % (got[:3], first, top))
        s.cmd("migrate-set-capabilities",
              {"capabilities": [{"capability": "compress", "state": True}]})
        s.cmd("migrate-set-parameters", {"compress-threads": 2, "decompress-threads": 2})
        first2 = rounds(con2, 0, None, True)[-1][0]
        check(s.human("savevm s2") == "", "savevm s2")
        top2 = wait_rounds(con2, len(rounds(con2, 0, None, True)) + 5, 0, True)[-1][0]
        s.cmd("stop")
        mark = os.path.getsize(con2)
        top2 = max(top2, max(n for n, _ in rounds(con2, 0, None, True)))
        check(s.human("loadvm s2") == "", "loadvm s2")
        s.cmd("cont")
        after = wait_rounds(con2, 3, mark)
        check(first2 <= after[0][0] < top2 - 2, "rounds from s2 on: %r, before %d..%d" %
              (after[:3], first2, top2))
        every = rounds(con2, 0, mark, True) + rounds(con2, mark)
        check(all(bad == 0 for _, bad in every), "bad pages after s2 %r" %
              [r for r in every if r[1]][:5])
    finally:
        s.close()
    check_images(tools, d, "a.zcow2")

    r = subprocess.run([sys.executable, os.path.join(HERE, "zcow2-vmstate.py"),
                        os.path.join(d, "a.zcow2"), "s1", os.path.join(d, "s1.zyvm")],
                       capture_output=True, text=True, timeout=TIMEOUT)
    check(r.returncode == 0, "zcow2-vmstate: %s" % r.stdout)
    st = read_stream(os.path.join(d, "s1.zyvm"))
    ram = [x for x in st["records"] if x.get("idstr") == "ram"]
    check([x["type"] for x in ram[:1]] == ["START"] and ram[-1]["type"] == "END",
          "ram sections %r" % [x["type"] for x in ram])
    check(sum(x["payload"] for x in ram) > 48 << 20, "ram payload")
    sizes = ram[0]["ram"]["mem_size"]
    check(sizes is not None and [64 << 20] == [n for _, n in sizes if n == 64 << 20],
          "MEM_SIZE %r" % sizes)

    def count(sections, kind):
        return sum(x["ram"]["counts"].get(kind, 0) for x in sections)
    # The dirtied pages and the untouched ones, all after the START.
    check(count(ram[1:], "PAGE") >= 12288 and count(ram[1:], "ZERO") > 0 and
          count(ram, "COMPRESS_PAGE") == 0, "s1 records %r" % [x["ram"]["counts"] for x in ram])

    r = subprocess.run([sys.executable, os.path.join(HERE, "zcow2-vmstate.py"),
                        os.path.join(d, "a.zcow2"), "s2", os.path.join(d, "s2.zyvm")],
                       capture_output=True, text=True, timeout=TIMEOUT)
    check(r.returncode == 0, "zcow2-vmstate s2: %s" % r.stdout)
    ram = [x for x in read_stream(os.path.join(d, "s2.zyvm"))["records"]
           if x.get("idstr") == "ram"]
    check(count(ram, "COMPRESS_PAGE") >= 12288, "s2 records %r" %
          [x["ram"]["counts"] for x in ram])


def lines(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def wait_lines(path, n):
    deadline = time.time() + TIMEOUT
    while True:
        if os.path.exists(path) and lines(path).count("\n") >= n:
            return
        check(time.time() < deadline, "%s stays short" % path)
        time.sleep(0.05)


def ofd_probe(path):
    r = subprocess.run([sys.executable, os.path.join(HERE, "..", "block", "ofd-lock.py"),
                        "probe", path], capture_output=True, text=True, timeout=TIMEOUT)
    return r.stdout.strip()


def devstate(zyva, tools, image, d):
    xbox = [zyva, "-machine", "xbox", "-bios", image, "-nodefaults", "-display", "none"]
    with open(os.path.join(d, "disk.img"), "wb") as f:
        f.truncate(1 << 20)
    # An older, longer file is truncated by the save.
    with open(os.path.join(d, "dev.zyvm"), "wb") as f:
        f.write(b"\xee" * (1 << 20))
    a = Session(xbox + ["-debugcon", "file:a.txt", "-drive",
                        "file=disk.img,if=none,id=d0,format=raw"], d, "a.sock")
    try:
        wait_lines(os.path.join(d, "a.txt"), 3)
        out = a.error("xen-load-devices-state", {"filename": "dev.zyvm"})
        check(out == "Cannot update device state while vm is running", out)
        check(a.status() == "running", "still running")
        a.cmd("stop")
        check(ofd_probe(os.path.join(d, "disk.img")) == "write", "locked before the save")
        a.cmd("xen-save-devices-state", {"filename": "nolive.zyvm", "live": False})
        check(ofd_probe(os.path.join(d, "disk.img")) == "write", "live=false keeps the lock")
        a.cmd("xen-save-devices-state", {"filename": "dev.zyvm"})
        # Live by default: the disk is handed over, so nothing keeps another
        # process from taking it.
        check(ofd_probe(os.path.join(d, "disk.img")) == "free", "the live save drops the lock")
    finally:
        a.close()
    st = read_stream(os.path.join(d, "dev.zyvm"))
    check(st["version"] == 3 and st["configuration"] is None, "device-only header")
    check(all(x["type"] in ("FULL", "EOF") for x in st["records"]), "FULL sections only")
    check(st["vmdesc"] is None, "no description")

    b = Session(xbox + ["-S", "-debugcon", "file:b.txt"], d, "b.sock")
    try:
        b.cmd("xen-load-devices-state", {"filename": "dev.zyvm"})
        b.cmd("cont")
        wait_lines(os.path.join(d, "b.txt"), 3)
    finally:
        b.close()
    # The two consoles together count without a gap or a restart.
    # A line cut by the stop continues in b.txt; one cut by the quit at the
    # end is left out.
    text = lines(os.path.join(d, "a.txt")) + lines(os.path.join(d, "b.txt"))
    values = [int(x, 16) for x in text[:text.rfind("\n") + 1].split()]
    check(len(values) >= 6 and values == list(range(len(values))), "count %r" % values[:40])


def dump(zyva, tools, image, d):
    r = subprocess.run([zyva, "-machine", "xbox", "-bios", image, "-nodefaults", "-display",
                        "none", "-dump-vmstate", "vm.json"], cwd=d, capture_output=True,
                       timeout=TIMEOUT)
    check(r.returncode == 0, "exit %d %r" % (r.returncode, r.stderr))
    with open(os.path.join(d, "vm.json")) as f:
        doc = json.load(f)
    check(doc["vmschkmachine"] == {"Name": "xbox"}, "machine %r" % doc["vmschkmachine"])
    lpc = doc.get("xbox-lpc")
    check(lpc is not None, "xbox-lpc listed")
    check(lpc["version_id"] == 2 and lpc["minimum_version_id"] == 1, "lpc versions %r" % lpc)
    first = lpc["Description"]["Fields"][0]
    check(first["Description"]["name"] == "PCIDevice", "lpc's first field %r" % first)


def main():
    zyva, tools, image, d, which = sys.argv[1:6]
    try:
        {"hmp": hmp, "refusals": refusals, "loadvm_option": loadvm_option,
         "vmstate": vmstate, "devstate": devstate, "dump": dump,
         "xbox_ram": xbox_ram}[which](zyva, tools, image, d)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
