#!/usr/bin/env python3
"""Block management and queries through the machine protocol.

    block-session.py ZYVA DIR [SCENARIO]

starts ZYVA on the empty machine in DIR and talks the machine protocol as
a management client would, checking the answers with python3's json.
"management" (the default) uses standard input and output with a
-blockdev node and a raw file node; "mirror" connects to a listening
unix socket, mirrors a raw file to b.img and compares the files;
"backup" backs a raw file up; "transaction" rolls back actions and backs
two files up as one group; "snapshot" makes a zcow2 image, takes and
deletes an internal snapshot and reads the image's snapshot table from
the file; "external_snapshot" puts a zcow2 overlay on a raw drive and
rewrites its backing file name; "hmp" runs the human monitor's disk
commands and listings through human-monitor-command, "hmp_snapshots"
its snapshot rows over two zcow2 drives.  Prints "PASS" and exits 0, or
"FAIL: <what>" and exits 1.  Every wait is bounded.
"""

import hashlib
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time

TIMEOUT = 30.0


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


class Session:
    def __init__(self, argv, cwd, sock_path=None):
        # With a socket monitor, standard output is only the program's prints.
        out = subprocess.DEVNULL if sock_path else subprocess.PIPE
        self.p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE,
                                  stdout=out, stderr=subprocess.DEVNULL)
        # The caller never gets a program whose start failed: it ends here.
        try:
            self.buf = b""
            self.dec = json.JSONDecoder()
            self.events = []
            self.sock = None
            if sock_path:
                deadline = time.time() + TIMEOUT
                while True:
                    try:
                        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        self.sock.connect(sock_path)
                        break
                    except OSError:
                        self.sock.close()
                        check(time.time() < deadline, "no socket %s" % sock_path)
                        time.sleep(0.05)
            self.read()  # greeting
            self.cmd("zmp_capabilities")
        except BaseException:
            self.p.kill()
            self.p.wait()
            raise

    def infd(self):
        return self.sock.fileno() if self.sock else self.p.stdout.fileno()

    def send(self, data):
        if self.sock:
            self.sock.sendall(data)
        else:
            self.p.stdin.write(data)
            self.p.stdin.flush()

    def wait_event(self, name):
        deadline = time.time() + TIMEOUT
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name:
                    del self.events[i]
                    return e
            check(time.time() < deadline, "no event %s" % name)
            obj = self.read()
            check("event" in obj, "unexpected %r" % obj)
            self.events.append(obj)

    def read(self):
        deadline = time.time() + TIMEOUT
        while True:
            text = self.buf.decode(errors="replace").lstrip()
            if text:
                try:
                    obj, end = self.dec.raw_decode(text)
                    self.buf = text[end:].encode()
                    return obj
                except ValueError:
                    pass
            left = deadline - time.time()
            check(left > 0, "no answer in time")
            r, _, _ = select.select([self.infd()], [], [], left)
            check(r, "no answer in time")
            chunk = os.read(self.infd(), 65536)
            check(chunk, "the program closed its output")
            self.buf += chunk

    def raw(self, name, args=None):
        req = {"execute": name}
        if args is not None:
            req["arguments"] = args
        self.send((json.dumps(req) + "\n").encode())
        while True:
            obj = self.read()
            if "event" not in obj:
                return obj
            self.events.append(obj)

    def cmd(self, name, args=None):
        r = self.raw(name, args)
        check("return" in r, "%s: %r" % (name, r))
        return r["return"]

    def error(self, name, args=None):
        r = self.raw(name, args)
        check("error" in r, "%s succeeded: %r" % (name, r))
        return r["error"]["desc"]

    def close(self):
        try:
            self.raw("quit")
        except Fail:
            pass
        try:
            self.p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def node_named(nodes, name):
    for n in nodes:
        if n.get("node-name") == name:
            return n
    raise Fail("no node %s in %r" % (name, nodes))


def scenario(zyva, d):
    img = os.path.join(d, "a.img")
    with open(img, "wb") as f:
        f.write(os.urandom(1 << 20))
    s = Session([zyva, "-M", "none", "-display", "none", "-S", "-zmp", "stdio",
                 "-blockdev", "driver=null-co,node-name=n0,size=4194304",
                 "-drive", "if=none,id=d0"], d)
    try:
        # The start-up node and one added by the monitor.
        s.cmd("blockdev-add", {"driver": "file", "node-name": "f0", "filename": img})
        s.cmd("blockdev-add", {"driver": "raw", "node-name": "r0", "file": "f0"})
        check(s.error("blockdev-add", {"driver": "raw", "file": "f0"}) ==
              "'node-name' must be specified for the root node", "blockdev-add without name")
        nodes = s.cmd("query-named-block-nodes")
        r0 = node_named(nodes, "r0")
        check(r0["drv"] == "raw" and r0["ro"] is False, "r0 %r" % r0)
        check(r0["image"]["virtual-size"] == 1 << 20, "r0 size %r" % r0["image"])
        check(r0["backing_file_depth"] == 0, "r0 depth")
        check(r0["cache"] == {"writeback": True, "direct": False, "no-flush": False},
              "r0 cache %r" % r0["cache"])
        check(node_named(nodes, "n0")["image"]["virtual-size"] == 4194304, "n0 size")

        # Dirty bitmaps and their digest.
        s.cmd("block-dirty-bitmap-add", {"node": "n0", "name": "b0", "granularity": 65536})
        check(s.error("block-dirty-bitmap-add", {"node": "n0", "name": "b0"}) ==
              "Bitmap already exists: b0", "duplicate bitmap")
        check(s.error("block-dirty-bitmap-add",
                      {"node": "n0", "name": "b1", "granularity": 1000}) ==
              "Granularity must be power of 2 and at least 512", "granularity")
        check(s.error("block-dirty-bitmap-add", {"node": "n0", "name": ""}) ==
              "Bitmap name cannot be empty", "empty name")
        check(s.error("block-dirty-bitmap-clear", {"node": "n0", "name": "nope"}) ==
              "Dirty bitmap 'nope' not found", "missing bitmap")
        check(s.error("block-dirty-bitmap-clear", {"node": "zz", "name": "b0"}) ==
              "Node 'zz' not found", "missing node")
        digest = s.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "n0", "name": "b0"})
        # 64 granules: one 64-bit word, all clear.
        check(digest["sha256"] == hashlib.sha256(struct.pack("<Q", 0)).hexdigest(),
              "digest %r" % digest)
        stats = s.cmd("query-blockstats", {"query-nodes": True})
        st = [e for e in stats if e.get("node-name") == "n0"]
        check(len(st) == 1 and "device" not in st[0], "node stats %r" % stats)
        check(st[0]["stats"]["wr_highest_offset"] == 0, "wr_highest_offset")
        for key in ("rd_bytes", "wr_bytes", "timed_stats", "account_invalid"):
            check(key in st[0]["stats"], "stats member %s" % key)
        s.cmd("block-dirty-bitmap-remove", {"node": "n0", "name": "b0"})

        # Backends are listed by query-block; nodes are not.
        for b in s.cmd("query-block"):
            check(b["type"] == "unknown" and "removable" in b and "locked" in b,
                  "block record %r" % b)
        for e in s.cmd("query-blockstats"):
            check("device" in e and "stats" in e, "backend stats %r" % e)
        check(s.cmd("query-block-jobs") == [], "no jobs")
        check(s.error("block-job-cancel", {"device": "j"}) == "Block job 'j' not found",
              "missing job")

        # Resize through a temporary backend.
        s.cmd("block_resize", {"node-name": "r0", "size": 2 << 20})
        check(node_named(s.cmd("query-named-block-nodes"), "r0")["image"]["virtual-size"] ==
              2 << 20, "resized")
        check(os.path.getsize(img) == 2 << 20, "file resized")
        check(s.error("block_resize", {"node-name": "r0", "size": -1}) ==
              "Parameter 'size' expects a >0 size", "negative size")

        # Media of a backend without a device (no tray): change, eject,
        # insert a monitor node and take it out again.
        def inserted():
            for blk in s.cmd("query-block"):
                if blk["device"] == "d0":
                    return blk.get("inserted")
            raise Fail("no d0")
        medium = os.path.join(d, "c.img")
        with open(medium, "wb") as f:
            f.write(bytes(65536))
        check(inserted() is None, "d0 starts empty")
        s.cmd("blockdev-change-medium", {"device": "d0", "filename": medium, "format": "raw"})
        check(inserted()["image"]["filename"] == medium, "changed medium %r" % inserted())
        # Throttling: only "bps" set shows "bps" and "group", no maxima.
        zero = {k: 0 for k in ("bps", "bps_rd", "bps_wr", "iops", "iops_rd", "iops_wr")}
        s.cmd("block_set_io_throttle", dict(zero, device="d0", bps=1048576))
        ins = inserted()
        check(ins["bps"] == 1048576 and ins["group"] == "d0", "throttled %r" % ins)
        check("bps_max" not in ins and "iops_size" not in ins, "no maxima %r" % ins)
        check(s.error("block_set_io_throttle", dict(zero, device="d0", bps=-1)) ==
              "bps/iops/max values must be within [0, 1000000000000000]", "negative bps")
        s.cmd("block_set_io_throttle", dict(zero, device="d0"))
        check("group" not in inserted(), "unthrottled")
        s.cmd("blockdev-open-tray", {"device": "d0"})
        s.cmd("eject", {"device": "d0"})
        check(inserted() is None, "ejected")
        check(s.error("blockdev-open-tray", {"device": "d0", "id": "x"}) ==
              "Need exactly one of 'device' and 'id'", "device and id")
        check(s.error("blockdev-close-tray", {"device": "zz"}) == "Device 'zz' not found",
              "unknown backend")
        check(s.error("block_passwd", {"device": "d0", "password": "p"}) ==
              "Setting block passwords directly is no longer supported", "passwd")

        # Deleting: not while another node uses it, not if the monitor did
        # not add it, and then gone.
        check(s.error("blockdev-del", {"node-name": "f0"}) == "Block device f0 is in use",
              "f0 in use")
        check(s.error("blockdev-del", {"node-name": "zz"}) == "Cannot find node zz", "zz")
        s.cmd("blockdev-del", {"node-name": "r0"})
        s.cmd("blockdev-del", {"node-name": "f0"})
        s.cmd("blockdev-del", {"node-name": "n0"})
        names = [n.get("node-name") for n in s.cmd("query-named-block-nodes")]
        check(not {"r0", "f0", "n0"} & set(names), "nodes left %r" % names)
    finally:
        s.close()


def mirror(zyva, d):
    a = os.path.join(d, "a.img")
    b = os.path.join(d, "b.img")
    with open(a, "wb") as f:
        f.write(os.urandom(3 << 20))
        f.write(bytes(1 << 20))
        f.write(os.urandom(65536 + 512))
    sock = os.path.join(d, "z.sock")
    s = Session([zyva, "-M", "none", "-display", "none", "-S",
                 "-zmp", "unix:z.sock,server=on,wait=off"], d, sock)
    try:
        s.cmd("blockdev-add", {"driver": "raw", "node-name": "src",
                               "file": {"driver": "file", "filename": a}})
        s.cmd("drive-mirror", {"job-id": "m0", "device": "src", "target": b,
                               "format": "raw", "sync": "full"})
        ready = s.wait_event("BLOCK_JOB_READY")["data"]
        check(ready["device"] == "m0" and ready["type"] == "mirror", "ready %r" % ready)
        check(ready["offset"] == ready["len"] == os.path.getsize(a), "ready %r" % ready)
        jobs = s.cmd("query-block-jobs")
        check(len(jobs) == 1 and jobs[0]["status"] == "ready" and jobs[0]["ready"],
              "jobs %r" % jobs)
        check(s.error("block-job-dismiss", {"id": "m0"}) ==
              "Job 'm0' in state 'ready' cannot accept command verb 'dismiss'", "dismiss")
        s.cmd("block-job-complete", {"device": "m0"})
        done = s.wait_event("BLOCK_JOB_COMPLETED")["data"]
        check("error" not in done and done["device"] == "m0", "completed %r" % done)
        check(s.cmd("query-block-jobs") == [], "job left")
        # The filter has left the graph; the monitor still holds its node.
        nodes = s.cmd("query-named-block-nodes")
        check(all(n["drv"] != "mirror_top" for n in nodes), "filter left %r" % nodes)
        check(any(n.get("node-name") == "src" for n in nodes), "src gone")
    finally:
        s.close()
    r = subprocess.run(["cmp", a, b])
    check(r.returncode == 0, "cmp a.img b.img")


def backup(zyva, d):
    a = os.path.join(d, "a.img")
    b = os.path.join(d, "b.img")
    with open(a, "wb") as f:
        f.write(os.urandom(2 << 20))
    # Image creation prints on standard output: the monitor is a socket.
    s = Session([zyva, "-M", "none", "-display", "none", "-S",
                 "-zmp", "unix:z.sock,server=on,wait=off"], d, os.path.join(d, "z.sock"))
    try:
        s.cmd("blockdev-add", {"driver": "raw", "node-name": "src",
                               "file": {"driver": "file", "filename": a}})
        check(s.error("drive-backup", {"device": "src", "target": b, "sync": "full"}) ==
              "An explicit job ID is required for this node", "job id")
        check(s.error("drive-backup", {"job-id": "b0", "device": "src", "target": b,
                                       "sync": "incremental", "bitmap": "nope"}) ==
              "Bitmap 'nope' could not be found", "bitmap")
        s.cmd("drive-backup", {"job-id": "b0", "device": "src", "target": b,
                               "format": "raw", "sync": "full"})
        done = s.wait_event("BLOCK_JOB_COMPLETED")["data"]
        check("error" not in done and done["type"] == "backup", "completed %r" % done)
    finally:
        s.close()
    r = subprocess.run(["cmp", a, b])
    check(r.returncode == 0, "cmp a.img b.img")


def transaction(zyva, d):
    srcs = [os.path.join(d, "a%d.img" % i) for i in range(2)]
    dsts = [os.path.join(d, "b%d.img" % i) for i in range(2)]
    for a in srcs:
        with open(a, "wb") as f:
            f.write(os.urandom(1 << 20))
    s = Session([zyva, "-M", "none", "-display", "none", "-S",
                 "-zmp", "unix:z.sock,server=on,wait=off"], d, os.path.join(d, "z.sock"))

    def backup(i, extra=None):
        data = {"job-id": "b%d" % i, "device": "s%d" % i, "target": dsts[i],
                "format": "raw", "sync": "full"}
        data.update(extra or {})
        return {"type": "drive-backup", "data": data}

    try:
        for i, a in enumerate(srcs):
            s.cmd("blockdev-add", {"driver": "raw", "node-name": "s%d" % i,
                                   "file": {"driver": "file", "filename": a}})
        check(s.cmd("transaction", {"actions": []}) == {}, "empty")
        # The last action rolls back the bitmap and the backup it froze.
        check(s.error("transaction", {"actions": [
            {"type": "block-dirty-bitmap-add", "data": {"node": "s0", "name": "bm"}},
            backup(0, {"sync": "incremental", "bitmap": "bm"}),
            {"type": "abort", "data": {}}]}) ==
            "Transaction aborted using Abort action", "abort")
        check(s.error("x-debug-block-dirty-bitmap-sha256", {"node": "s0", "name": "bm"}) ==
              "Dirty bitmap 'bm' not found", "bitmap left")
        check(s.cmd("query-block-jobs") == [], "job left")
        check(s.error("transaction", {
            "actions": [backup(0), {"type": "blockdev-snapshot-sync",
                                    "data": {"device": "s1", "snapshot-file": "x.img"}}],
            "properties": {"completion-mode": "grouped"}}) ==
            "Action 'blockdev-snapshot-sync' does not support Transaction property "
            "completion-mode = grouped", "grouped refusal")
        check(s.cmd("transaction", {"actions": [backup(0), backup(1)],
                                    "properties": {"completion-mode": "grouped"}}) == {},
              "grouped")
        done = sorted(s.wait_event("BLOCK_JOB_COMPLETED")["data"]["device"] for _ in range(2))
        check(done == ["b0", "b1"], "completed %r" % done)
        check(s.cmd("query-block-jobs") == [], "jobs left")
    finally:
        s.close()
    for a, b in zip(srcs, dsts):
        r = subprocess.run(["cmp", a, b])
        check(r.returncode == 0, "cmp %s %s" % (a, b))


def lock_kind(path):
    """What a write lock on the share-lock byte of path meets, seen from
    this process: "free", "read" or "write"."""
    import fcntl
    fmt = "hh4xqqi4x"
    fd = os.open(path, os.O_RDONLY)
    try:
        res = fcntl.fcntl(fd, fcntl.F_OFD_GETLK,
                          struct.pack(fmt, fcntl.F_WRLCK, os.SEEK_SET, 1 << 62, 1, 0))
    finally:
        os.close(fd)
    return {fcntl.F_UNLCK: "free", fcntl.F_RDLCK: "read",
            fcntl.F_WRLCK: "write"}[struct.unpack(fmt, res)[0]]


def zcow2_backing_name(path):
    with open(path, "rb") as f:
        hdr = f.read(20)
        magic, _, offset, size = struct.unpack(">IIQI", hdr)
        check(magic == 0x5a4649fb, "zcow2 magic %x" % magic)
        f.seek(offset)
        return f.read(size).decode()


def external_snapshot(zyva, d):
    a = os.path.join(d, "a.img")
    o = os.path.join(d, "o.zcow2")
    data = os.urandom(1 << 20)
    with open(a, "wb") as f:
        f.write(data)
    # Image creation prints on standard output: the monitor is a socket.
    s = Session([zyva, "-M", "none", "-display", "none", "-S",
                 "-zmp", "unix:z.sock,server=on,wait=off",
                 "-drive", "if=none,id=d0,node-name=src,file=a.img,format=raw"], d,
                os.path.join(d, "z.sock"))
    try:
        check(lock_kind(a) == "write", "src holds a write lock")
        check(s.error("blockdev-snapshot-sync", {"node-name": "src", "snapshot-file": o}) ==
              "New snapshot node name missing", "no new node name")
        check(s.error("blockdev-snapshot-sync", {"node-name": "src", "snapshot-file": o,
                                                 "snapshot-node-name": "src"}) ==
              "New snapshot node name already in use", "new node name in use")
        check(not os.path.exists(o), "refused snapshot created a file")
        s.cmd("blockdev-snapshot-sync", {"device": "d0", "snapshot-file": o,
                                         "snapshot-node-name": "ov"})
        check(s.cmd("query-block")[0]["inserted"]["node-name"] == "ov", "d0 root")
        nodes = s.cmd("query-named-block-nodes")
        ov = node_named(nodes, "ov")
        check(ov["drv"] == "zcow2" and ov["backing_file_depth"] == 1, "ov %r" % ov)
        check(ov["image"]["backing-image"]["filename"] == "a.img", "ov %r" % ov["image"])
        check(node_named(nodes, "src")["ro"] is True, "src stays writable")
        # The old file is read-only now: another process may open it so.
        check(lock_kind(a) == "read", "a.img lock %s" % lock_kind(a))
        check(zcow2_backing_name(o) == "a.img", "backing name %r" % zcow2_backing_name(o))

        check(s.error("change-backing-file", {"device": "d0", "image-node-name": "src",
                                              "backing-file": "x"}) ==
              "not allowing backing file change on an image without a backing file",
              "base without backing")
        s.cmd("change-backing-file", {"device": "d0", "image-node-name": "ov",
                                      "backing-file": a})
        check(zcow2_backing_name(o) == a, "renamed %r" % zcow2_backing_name(o))
    finally:
        s.close()
    with open(a, "rb") as f:
        check(f.read() == data, "a.img changed")


def hmp(zyva, d):
    a = os.path.join(d, "a.img")
    o = os.path.join(d, "o.zcow2")
    with open(a, "wb") as f:
        f.write(os.urandom(1 << 20))
    s = Session([zyva, "-M", "none", "-display", "none", "-S",
                 "-zmp", "unix:z.sock,server=on,wait=off",
                 "-drive", "if=none,id=d0,file=a.img,format=raw", "-drive", "if=none,id=d1",
                 "-blockdev", "driver=null-co,node-name=n0"], d,
                os.path.join(d, "z.sock"))

    def human(line):
        return s.cmd("human-monitor-command", {"command-line": line}).replace("\r\n", "\n")

    def node_of(device):
        for b in s.cmd("query-block"):
            if b["device"] == device:
                return b["inserted"]["node-name"]
        raise Fail("no %s" % device)

    try:
        tray = "    Removable device: not locked, tray closed\n"
        d0 = "d0 (%s): a.img (raw)\n" % node_of("d0") + tray + \
            "    Cache mode:       writeback\n"
        listing = human("info block")
        check(listing.startswith(d0 + "\nd1: [not inserted]\n" + tray), "info block %r" % listing)
        # A filtered backend keeps its separator; a node name finds the node.
        check(human("info block d1") == "\nd1: [not inserted]\n" + tray, "info block d1")
        check(human("info block n0") == "n0: null-co:// (null-co)\n"
              "    Cache mode:       writeback\n", "info block n0 %r" % human("info block n0"))
        check(human("info block nothing") == "", "no such device")
        nodes = human("info block -n")
        check("Removable" not in nodes and "n0: null-co:// (null-co)\n" in nodes,
              "info block -n %r" % nodes)
        check(human("info block -v d0") == d0 + "\nImages:\nimage: a.img\nfile format: raw\n"
              "virtual size: 1.0M (1048576 bytes)\ndisk size: 1.0M\n", "info block -v")
        stats = human("info blockstats")
        check(stats.startswith("d0: rd_bytes=0 wr_bytes=0 rd_operations=0 wr_operations=0 "
                               "flush_operations=0 wr_total_time_ns=0 rd_total_time_ns=0 "
                               "flush_total_time_ns=0 rd_merged=0 wr_merged=0 idle_time_ns="),
              "info blockstats %r" % stats)
        check(human("info block-jobs") == "No active jobs\n", "no jobs")

        check(human("block_resize d0 2M") == "", "block_resize")
        check(os.path.getsize(a) == 2 << 20, "resized file")
        check(human("snapshot_blkdev d0") == "Parameter 'snapshot-file' is missing\n",
              "snapshot without file")
        check(human("snapshot_blkdev d0 %s" % o) == "", "snapshot_blkdev")
        verbose = human("info block -v d0")
        check(("d0 (%s): %s (zcow2)\n" % (node_of("d0"), o)) in verbose and
              "    Backing file:     a.img (chain depth: 1)\n" in verbose and
              "backing file: a.img (actual path: %s)\nbacking file format: raw\n" % a
              in verbose and
              "Format specific information:\n    compat: 1.1\n    lazy refcounts: false\n"
              in verbose and verbose.endswith("image: a.img\nfile format: raw\n"
                                              "virtual size: 2.0M (2097152 bytes)\n"
                                              "disk size: 1.0M\n"),
              "info block -v after the snapshot %r" % verbose)
        check(human("block_set_io_throttle d0 1000 0 0 0 0 0") == "", "throttle")
        check("    I/O throttling:   bps=1000 bps_rd=0 bps_wr=0 bps_max=0 bps_rd_max=0 "
              "bps_wr_max=0 iops=0 iops_rd=0 iops_wr=0 iops_max=0 iops_rd_max=0 "
              "iops_wr_max=0 iops_size=0 group=d0\n" in human("info block d0"), "throttled")
        check(human("block_set_io_throttle d0 0 0 0 0 0 0") == "", "unthrottle")
        check(human("commit d1") == "Device 'd1' has no medium\n", "commit empty")
        check(human("commit zz") == "Device 'zz' not found\n", "commit missing")
        check(human("commit d0") == "", "commit d0")
        # Streaming the base into the overlay ends the chain.
        check(human("block_stream d0") == "", "block_stream")
        done = s.wait_event("BLOCK_JOB_COMPLETED")["data"]
        check(done["type"] == "stream" and "error" not in done, "stream %r" % done)
        check("Backing file" not in human("info block d0"), "streamed chain")

        # A mirror through the human rows, watched with info block-jobs.
        m = os.path.join(d, "m.img")
        check(human("drive_mirror -f d0 %s raw" % m) == "", "drive_mirror")
        ready = s.wait_event("BLOCK_JOB_READY")["data"]
        check(human("info block-jobs") ==
              "Type mirror, device d0: Completed %d of %d bytes, speed limit 0 bytes/s\n" %
              (ready["offset"], ready["len"]), "info block-jobs %r" % human("info block-jobs"))
        check(human("block_job_set_speed d0 1M") == "", "set speed")
        check(human("info block-jobs").endswith("speed limit 1048576 bytes/s\n"), "speed shown")
        check(human("block_job_pause d0") == "" and human("block_job_resume d0") == "",
              "pause and resume")
        check(human("block_job_complete d0") == "", "complete")
        done = s.wait_event("BLOCK_JOB_COMPLETED")["data"]
        check(done["type"] == "mirror" and "error" not in done, "mirror %r" % done)
        check(("d0 (%s): %s (raw)\n" % (node_of("d0"), m)) in human("info block d0"),
              "mirror target is the disk")
        check(human("block_job_cancel zz") == "Block job 'zz' not found\n", "cancel")
        check(human("change vnc passwd x retain") ==
              "Parameter 'read-only-mode' is invalid for VNC\n", "change vnc")
        check(human("change d1 %s raw bogus" % a) == "invalid parameter value: bogus\n",
              "change mode")
        check(human("change d1 %s raw read-only" % a) == "", "change")
        check("d1 (" in human("info block d1"), "d1 has a medium")
        check(human("eject d1") == "", "eject")
        check(human("block_passwd d0 x") ==
              "Setting block passwords directly is no longer supported\n", "passwd")
        # A raw target without a backing file only draws the cluster-size warning.
        out = human("drive_backup -f d0 %s raw" % os.path.join(d, "b.img"))
        check(out.startswith("warning: The target block device doesn't provide information "
                             "about the block size") and out.count("\n") == 1, "backup %r" % out)
        done = s.wait_event("BLOCK_JOB_COMPLETED")["data"]
        check(done["device"] == "d0" and "error" not in done, "backup %r" % done)
        check(human("info snapshots") == "No available block device supports snapshots\n",
              "snapshots")
        out = human("savevm")
        check(out.startswith("Device '") and
              out.endswith("' is writable but does not support snapshots\n"), "savevm %r" % out)
    finally:
        s.close()
    # The commit and the stream leave the disk's data in a.img and the
    # overlay; the mirror and the backup copied it.
    for copy in ("m.img", "b.img"):
        r = subprocess.run(["cmp", "-n", str(2 << 20), a, os.path.join(d, copy)])
        check(r.returncode == 0, "cmp a.img %s" % copy)


def snapshot_table(path):
    """(count, [(id, name, extra data)]) of a zcow2 image's snapshot table."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"ZFI\xfb", "not a zcow2 image")
    count, offset = struct.unpack(">IQ", data[60:72])
    entries = []
    for _ in range(count):
        offset = (offset + 7) & ~7
        id_len, name_len = struct.unpack(">HH", data[offset + 12:offset + 16])
        extra_len, = struct.unpack(">I", data[offset + 36:offset + 40])
        p = offset + 40
        extra = data[p:p + extra_len]
        p += extra_len
        entries.append((data[p:p + id_len].decode(),
                        data[p + id_len:p + id_len + name_len].decode(), extra))
        offset = p + id_len + name_len
    return count, entries


def snapshot(zyva, d):
    img = os.path.join(d, "d.zcow2")
    open(img, "wb").close()
    s = Session([zyva, "-M", "none", "-display", "none", "-S",
                 "-zmp", "unix:z.sock,server=on,wait=off"], d, os.path.join(d, "z.sock"))
    try:
        s.cmd("blockdev-add", {"driver": "file", "node-name": "f", "filename": img})
        s.cmd("x-blockdev-create", {"driver": "zcow2", "file": "f", "size": 64 << 20})
        s.cmd("blockdev-add", {"driver": "zcow2", "node-name": "d0", "file": "f"})
        check(s.error("blockdev-snapshot-internal-sync", {"device": "f", "name": "x"}) ==
              "Need a root block node", "file node")
        s.cmd("blockdev-snapshot-internal-sync", {"device": "d0", "name": "snap0"})
        check(s.error("blockdev-snapshot-internal-sync", {"device": "d0", "name": "snap0"}) ==
              "Snapshot with name 'snap0' already exists on device 'd0'", "twice")

        count, entries = snapshot_table(img)
        check(count == 1 and entries[0][:2] == ("1", "snap0"), "table %r" % entries)
        extra = entries[0][2]
        check(len(extra) == 16 and struct.unpack(">QQ", extra) == (0, 64 << 20),
              "extra data %r" % extra)
        image = node_named(s.cmd("query-named-block-nodes"), "d0")["image"]
        listed = image.get("snapshots", [])
        check([(x["id"], x["name"]) for x in listed] == [("1", "snap0")],
              "image snapshots %r" % listed)

        gone = s.cmd("blockdev-snapshot-delete-internal-sync", {"device": "d0", "id": "1"})
        check(gone["name"] == "snap0" and gone["date-sec"] == listed[0]["date-sec"] and
              gone["vm-state-size"] == 0, "deleted %r" % gone)
        check(s.error("blockdev-snapshot-delete-internal-sync", {"device": "d0", "id": "1"}) ==
              "Snapshot with id '1' and name 'null' does not exist on device 'd0'", "again")
        check("snapshots" not in node_named(s.cmd("query-named-block-nodes"), "d0")["image"],
              "snapshots left")
    finally:
        s.close()
    check(snapshot_table(img)[0] == 0, "table after delete")


def hmp_snapshots(zyva, d):
    images = [os.path.join(d, "d%d.zcow2" % i) for i in range(2)]
    for img in images:
        open(img, "wb").close()
    s = Session([zyva, "-M", "none", "-display", "none", "-S",
                 "-zmp", "unix:z.sock,server=on,wait=off"], d, os.path.join(d, "z.sock"))
    try:
        for i, img in enumerate(images):
            s.cmd("blockdev-add", {"driver": "file", "node-name": "f%d" % i, "filename": img})
            s.cmd("x-blockdev-create", {"driver": "zcow2", "file": "f%d" % i,
                                        "size": 16 << 20})
            s.cmd("blockdev-del", {"node-name": "f%d" % i})
    finally:
        s.close()
    s = Session([zyva, "-M", "none", "-display", "none", "-S",
                 "-zmp", "unix:z2.sock,server=on,wait=off",
                 "-drive", "if=none,id=d0,file=d0.zcow2,format=zcow2",
                 "-drive", "if=none,id=d1,file=d1.zcow2,format=zcow2"], d,
                os.path.join(d, "z2.sock"))

    def human(line):
        return s.cmd("human-monitor-command", {"command-line": line}).replace("\r\n", "\n")

    header = "%-10s%-20s%7s%20s%15s" % ("ID", "TAG", "VM SIZE", "DATE", "VM CLOCK")
    # id, tag, size 0, a date, the clock.
    row = r"(\S+) +(\S+) +0 +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +\d\d:\d\d:\d\d\.\d{3}"

    def rows(text):
        return [m.groups() for m in re.finditer(row, text)]

    try:
        check(human("info snapshots") == "There is no snapshot available.\n", "none yet")
        for line in ("snapshot_blkdev_internal d0 both", "snapshot_blkdev_internal d1 both",
                     "snapshot_blkdev_internal d1 only1"):
            check(human(line) == "", line)
        check(human("snapshot_blkdev_internal d1 only1") ==
              "Snapshot with name 'only1' already exists on device 'd1'\n", "twice")
        listing = human("info snapshots")
        complete, partial = listing.split("\nList of partial (non-loadable) snapshots on 'd1':\n")
        check(complete.startswith("List of snapshots present on all disks:\n" + header + "\n"),
              "complete list %r" % listing)
        check(rows(complete) == [("--", "both")], "complete rows %r" % listing)
        check(partial.startswith(header + "\n") and rows(partial) == [("2", "only1")],
              "partial rows %r" % listing)
        # The image dump lists a disk's own snapshots.
        check(rows(human("info block -v d1")) == [("1", "both"), ("2", "only1")],
              "info block -v snapshots")
        check(human("snapshot_delete_blkdev_internal d1 only1") == "", "delete")
        check("partial" not in human("info snapshots"), "partial left")
        check(human("snapshot_delete_blkdev_internal d1 only1") ==
              "Snapshot with id 'null' and name 'only1' does not exist on device 'd1'\n",
              "delete again")
    finally:
        s.close()


def main():
    zyva, d = sys.argv[1], sys.argv[2]
    which = sys.argv[3] if len(sys.argv) > 3 else "management"
    try:
        {"management": scenario, "mirror": mirror, "backup": backup,
         "transaction": transaction, "snapshot": snapshot,
         "external_snapshot": external_snapshot, "hmp": hmp,
         "hmp_snapshots": hmp_snapshots}[which](zyva, d)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
