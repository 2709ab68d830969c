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
the file.  Prints "PASS" and exits 0, or
"FAIL: <what>" and exits 1.  Every wait is bounded.
"""

import hashlib
import json
import os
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


def main():
    zyva, d = sys.argv[1], sys.argv[2]
    which = sys.argv[3] if len(sys.argv) > 3 else "management"
    try:
        {"management": scenario, "mirror": mirror, "backup": backup,
         "transaction": transaction, "snapshot": snapshot}[which](zyva, d)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
