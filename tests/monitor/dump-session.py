#!/usr/bin/env python3
"""Guest memory dumps of the zyva program, checked with outside tools.

    dump-session.py ZYVA IMAGE DIR SCENARIO

runs ZYVA (the Xbox board on the flash image IMAGE, xbox-gdb.bin, or the
CPU-only "none" machine) in DIR with a machine-protocol monitor, dumps its
memory with "dump-guest-memory" and checks the file with readelf, gdb -c,
makedumpfile -R and the machine's own pmemsave.  Prints "PASS" and exits 0
when the scenario holds, else "FAIL: <what>" and exits 1.  Every wait is
bounded.
"""

import importlib.util
import os
import re
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
client_spec = importlib.util.spec_from_file_location("zmp_client", os.path.join(HERE, "zmp-client.py"))
zc = importlib.util.module_from_spec(client_spec)
client_spec.loader.exec_module(zc)
Fail, check, check_eq = zc.Fail, zc.check, zc.check_eq

LOOP = 0xFFFF8040
PAGE = 4096


def tool(*args):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=60)
    return r.stdout + r.stderr


class Run:
    """The program with a machine-protocol monitor on zmp.sock."""

    def __init__(self, zyva, image, workdir, args, machine="xbox"):
        self.dir = workdir
        cmd = [zyva, "-machine", machine]
        if image:
            cmd += ["-bios", image]
        cmd += ["-nodefaults", "-display", "none", "-zmp", "unix:zmp.sock,server=on,wait=off"]
        cmd += args
        self.err = open(os.path.join(workdir, "zyva.err"), "w+")
        self.proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=self.err, stderr=self.err)
        # The caller never gets a program whose start failed: it ends here.
        try:
            self.z = zc.Zyva.__new__(zc.Zyva)
            self.z.workdir, self.z.proc = workdir, self.proc
            self.z.err_path = self.err.name
            self.c = self.z.connect("zmp.sock")
            self.c.negotiate()
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def hmp(self, line):
        return self.c.ok("human-monitor-command", {"command-line": line})

    def pmem(self, addr, size):
        name = self.path("pmem-%x.bin" % addr)
        self.c.ok("pmemsave", {"val": addr, "size": size, "filename": name})
        with open(name, "rb") as f:
            data = f.read()
        os.unlink(name)
        return data

    def dump(self, name, **args):
        arguments = {"paging": False, "protocol": "file:" + self.path(name)}
        arguments.update(args)
        return self.c.cmd("dump-guest-memory", arguments)

    def registers(self):
        out = self.hmp("info registers")
        return {k.lower(): int(v, 16) for k, v in re.findall(r"\b(E[A-Z]{2})=([0-9a-f]{8})", out)}

    def quit(self):
        self.c.send("quit")
        try:
            status = self.proc.wait(zc.TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Fail("the program did not end")
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_to_loop(r):
    """Lets the guest reach its loop, then stops it."""
    r.c.ok("cont")
    time.sleep(0.3)
    r.c.ok("stop")
    check(0xFFFF8040 <= r.registers()["eip"] <= 0xFFFF804A, "the guest is in its loop")


def readelf(path):
    return tool("readelf", "-h", "-l", "-n", "-W", path)


def loads(path):
    """(offset, vaddr, paddr, filesz, memsz) of every PT_LOAD."""
    rows = re.findall(r"^\s*LOAD\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+"
                      r"(0x[0-9a-f]+)\s+(0x[0-9a-f]+)", readelf(path), re.M)
    return [tuple(int(x, 16) for x in row) for row in rows]


def check_loads_against_pmemsave(r, path, only=None):
    with open(path, "rb") as f:
        data = f.read()
    for i, (offset, vaddr, paddr, filesz, memsz) in enumerate(loads(path)):
        if only is not None and i not in only:
            continue
        check_eq(filesz, memsz, "PT_LOAD %d wholly in the file" % i)
        check_eq(data[offset:offset + filesz], r.pmem(paddr, filesz),
                 "PT_LOAD %d at 0x%x equals pmemsave" % (i, paddr))


def scenario_elf_xbox(r, image):
    run_to_loop(r)
    check_eq(r.dump("dump.elf"), {"return": {}}, "dump")
    text = readelf(r.path("dump.elf"))
    for want in ("Class:                             ELF64", "Type:                              CORE",
                 "Machine:                           Intel 80386", "NT_PRSTATUS", "ZYVA"):
        check(want in text, "readelf shows %r:\n%s" % (want, text[:2000]))
    check_eq(text.count("NT_PRSTATUS"), 1, "one register note per CPU")
    ls = loads(r.path("dump.elf"))
    # 64 MiB of RAM, then the flash's 64 KiB at every mirror up to 4 GiB.
    check_eq(ls[0][2:], (0, 64 << 20, 64 << 20), "the RAM block")
    check_eq(ls[-1][2], 0xFFFF0000, "the last flash block")
    check(all(l[1] == 0 for l in ls), "simple mappings have p_vaddr 0")
    check_loads_against_pmemsave(r, r.path("dump.elf"))
    # gdb reads the core as the machine's registers and memory.
    regs = r.registers()
    out = tool("gdb", "-batch", "-nx", "-c", r.path("dump.elf"), "-ex", "info registers",
               "-ex", "x/4xw 0x1000")
    for name in ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"):
        check(re.search(r"^%s\s+0x%x\s" % (name, regs[name]), out, re.M),
              "gdb -c %s = 0x%x:\n%s" % (name, regs[name], out))
    counter = int.from_bytes(r.pmem(0x1000, 4), "little")
    check("0x1000:\t0x%08x\t0x00000000" % counter in out, "gdb -c memory:\n" + out)
    check_eq(r.quit(), 0, "exit status")


def scenario_elf_none(r, image):
    check_eq(r.dump("dump.elf"), {"return": {}}, "dump")
    text = readelf(r.path("dump.elf"))
    check("Class:                             ELF32" in text, "32-bit ELF:\n" + text)
    check("Machine:                           Intel 80386" in text, text)
    m = re.search(r"NOTE\s+0x[0-9a-f]+\s+0x0+\s+0x0+\s+(0x[0-9a-f]+)", text)
    check(m and int(m.group(1), 16) == 616, "616 bytes of notes:\n" + text)
    ls = loads(r.path("dump.elf"))
    check_eq([(l[2], l[3]) for l in ls], [(0, 64 << 20)], "one RAM block")
    check_loads_against_pmemsave(r, r.path("dump.elf"))
    check_eq(r.quit(), 0, "exit status")


def scenario_filter(r, image):
    run_to_loop(r)
    check_eq(r.dump("f.elf", begin=0x100000, length=0x1000), {"return": {}}, "filtered dump")
    ls = loads(r.path("f.elf"))
    check_eq([(l[2], l[3], l[4]) for l in ls], [(0x100000, 0x1000, 0x1000)], "one page")
    size = os.path.getsize(r.path("f.elf"))
    check_eq(size - ls[0][0], 0x1000, "exactly 4096 bytes of memory")
    check_loads_against_pmemsave(r, r.path("f.elf"))
    # A descriptor handed over with getfd.
    fd = os.open(r.path("fd.elf"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    r.c.ok("getfd", {"fdname": "dumpfd"}, fds=[fd])
    os.close(fd)
    check_eq(r.c.cmd("dump-guest-memory", {"paging": False, "protocol": "fd:dumpfd",
                                           "begin": 0x100000, "length": 0x1000}),
             {"return": {}}, "dump to a passed descriptor")
    with open(r.path("fd.elf"), "rb") as a, open(r.path("f.elf"), "rb") as b:
        check_eq(a.read(), b.read(), "the same dump through the descriptor")
    # The paging form of a guest without paging maps virtual to physical.
    check_eq(r.dump("p.elf", paging=True), {"return": {}}, "paging dump")
    check(all(l[1] == l[2] for l in loads(r.path("p.elf"))), "identity p_vaddr")
    check_eq(r.quit(), 0, "exit status")


def scenario_errors(r, image):
    cases = [
        ({"begin": 0}, "Parameter 'length' is missing"),
        ({"length": 4096}, "Parameter 'begin' is missing"),
        ({"format": "kdump-zlib", "paging": True},
         "kdump-compressed format doesn't support paging or filter"),
        ({"format": "kdump-lzo"}, "kdump-lzo is not available now"),
        ({"format": "kdump-snappy"}, "kdump-snappy is not available now"),
        ({"protocol": "tcp:localhost:1"}, "Invalid parameter 'protocol'"),
        ({"protocol": "file:/nonexistent/dir/x"}, "Could not open '/nonexistent/dir/x'"),
        ({"protocol": "fd:nosuch"}, "File descriptor named 'nosuch' has not been found"),
        ({"begin": 0x8000000, "length": 0x1000}, "dump: no guest memory to dump"),
        ({"begin": -1, "length": 0x1000}, "Invalid parameter 'begin'"),
    ]
    for args, want in cases:
        rsp = r.dump("e.elf", **args)
        check("error" in rsp and rsp["error"]["desc"].startswith(want),
              "%r: got %r, want %r" % (args, rsp, want))
    # Writing errors end the dump as failed, and the event says why.
    for fmt, want in (("elf", "dump: failed to write elf header: No space left on device"),
                      ("kdump-zlib", "dump: failed to write start flat header")):
        rsp = r.c.cmd("dump-guest-memory", {"paging": False, "protocol": "file:/dev/full",
                                            "format": fmt})
        check(rsp.get("error", {}).get("desc") == want, "%s to a full disk: %r" % (fmt, rsp))
        ev = r.c.event("DUMP_COMPLETED")
        check_eq(ev["data"].get("error"), want, "DUMP_COMPLETED's error")
        check_eq(ev["data"]["result"]["status"], "failed", "DUMP_COMPLETED's status")
        check_eq(r.c.ok("query-dump")["status"], "failed", "query-dump after a failure")
    # A filter that meets no RAM leaves the machine running.
    r.c.ok("cont")
    r.dump("e.elf", begin=0x8000000, length=0x1000)
    check_eq(r.c.ok("query-status")["status"], "running", "running after a failed dump")
    caps = r.c.ok("query-dump-guest-memory-capability")
    check_eq(caps, {"formats": ["elf", "kdump-zlib"]}, "capabilities")
    check_eq(r.quit(), 0, "exit status")


def scenario_detached(r, image):
    run_to_loop(r)
    r.c.ok("cont")
    check_eq(r.dump("d.elf", detach=True), {"return": {}}, "detached dump")
    q = r.c.ok("query-dump")
    check(q["status"] in ("active", "completed") and q["completed"] <= q["total"],
          "query-dump: %r" % q)
    if q["status"] == "active":
        err = r.dump("d2.elf")
        check(err.get("error", {}).get("desc") == "There is a dump in process, please wait." or
              r.c.ok("query-dump")["status"] == "completed", "a second dump: %r" % err)
    ev = r.c.event("DUMP_COMPLETED")
    check_eq(ev["data"]["result"]["status"], "completed", "DUMP_COMPLETED")
    total = ev["data"]["result"]["total"]
    check_eq(ev["data"]["result"]["completed"], total, "all written")
    check_eq(r.c.ok("query-dump")["status"], "completed", "query-dump after the end")
    # The machine resumes in the dump's clean-up, just after the event.
    deadline = time.monotonic() + zc.TIMEOUT
    while r.c.ok("query-status")["status"] != "running":
        check(time.monotonic() < deadline, "the machine did not resume")
        time.sleep(0.01)
    # Quit during a detached dump: the file is whole and the event goes out.
    check_eq(r.dump("q.elf", detach=True), {"return": {}}, "second detached dump")
    r.c.send("quit")
    # The reply to quit and the event come in either order.
    while True:
        ev = r.c.recv()
        if ev.get("event") == "DUMP_COMPLETED":
            break
        check(ev == {"return": {}} or "event" in ev, "after quit: %r" % ev)
    check_eq(ev["data"]["result"]["status"], "completed", "DUMP_COMPLETED at quit")
    try:
        status = r.proc.wait(zc.TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Fail("the program did not end")
    check_eq(status, 0, "exit status")
    check_eq(os.path.getsize(r.path("q.elf")), os.path.getsize(r.path("d.elf")), "a whole file")


def kdump_pages(path, c64=True):
    """Reads a reassembled kdump file (the 64-bit or 32-bit header forms):
    (dumpable pfns, {pfn: bytes}, zero-page descriptors, raw pages)."""
    with open(path, "rb") as f:
        data = f.read()
    le = lambda off, n: int.from_bytes(data[off:off + n], "little")
    check_eq(data[:8], b"KDUMP   ", "signature")
    check_eq(le(8, 4), 6, "header version")
    check_eq(data[272:276], b"i686", "machine name")
    at = 424 if c64 else 412
    status, block, sub_hdr, bitmap_blocks = le(at, 4), le(at + 4, 4), le(at + 8, 4), le(at + 12, 4)
    max_mapnr, nr_cpus = le(at + 16, 4), le(at + 36, 4)
    check_eq((status, block), (1, PAGE), "zlib status and block size")
    check_eq(nr_cpus, 1, "CPUs")
    sub = block
    sub_size = 104 if c64 else 80
    if c64:
        level, note_off, note_size, mapnr64 = le(sub + 8, 4), le(sub + 48, 8), le(sub + 56, 8), le(sub + 96, 8)
    else:
        level, note_off, note_size, mapnr64 = le(sub + 4, 4), le(sub + 32, 8), le(sub + 40, 4), le(sub + 72, 8)
    check_eq(level, 1, "dump level")
    check_eq(note_off, block + sub_size, "note offset")
    check_eq(note_size, 616, "note size")
    check_eq(min(mapnr64, 0xFFFFFFFF), max_mapnr, "the header's max_mapnr")
    check_eq(sub_hdr, (sub_size + note_size + block - 1) // block, "sub-header blocks")
    len_bitmap = (mapnr64 + 8 * block - 1) // (8 * block) * block
    check_eq(bitmap_blocks, 2 * len_bitmap // block, "bitmap blocks")
    bm1 = (1 + sub_hdr) * block
    b1 = data[bm1:bm1 + len_bitmap]
    b2 = data[bm1 + len_bitmap:bm1 + 2 * len_bitmap]
    check_eq(b1, b2, "the two bitmaps")
    pfns = [p for p in range(mapnr64) if b1[p // 8] >> (p % 8) & 1]
    offset_page = (1 + sub_hdr + bitmap_blocks) * block
    data_start = offset_page + 24 * len(pfns)
    pages, zero_desc, raw = {}, 0, 0
    for i, pfn in enumerate(pfns):
        d = offset_page + 24 * i
        off, size, flags = le(d, 8), le(d + 8, 4), le(d + 12, 4)
        blob = data[off:off + size]
        if flags & 1:
            page = zlib.decompress(blob)
        else:
            check_eq(size, block, "raw page size")
            page = blob
            raw += 1
        if (off, size, flags) == (data_start, block, 0):
            zero_desc += 1
            check_eq(page, bytes(block), "the shared zero page")
        pages[pfn] = page
    return pfns, pages, zero_desc, raw


def scenario_kdump_none(r, image):
    # The 32-bit forms: 64 MiB of RAM, one bitmap block each, the bitmaps
    # at the second block after the header.
    check_eq(r.dump("k.kd", format="kdump-zlib"), {"return": {}}, "kdump")
    out = subprocess.run(["makedumpfile", "-R", r.path("k.kdump")], stdin=open(r.path("k.kd"), "rb"),
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, "makedumpfile -R: %s" % (out.stdout + out.stderr))
    pfns, pages, zero_desc, raw = kdump_pages(r.path("k.kdump"), c64=False)
    check_eq(pfns, list(range(16384)), "the RAM pages")
    ram = r.pmem(0, 64 << 20)
    for pfn in pfns:
        if pages[pfn] != ram[pfn * PAGE:(pfn + 1) * PAGE]:
            raise Fail("page %d differs from pmemsave" % pfn)
    check(zero_desc > 0, "zero pages share the zero page")
    check_eq(r.quit(), 0, "exit status")


def gdb_write(path, addr, data):
    """Writes guest memory with the stub's M packets."""
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(zc.TIMEOUT)
    s.connect(path)
    buf = b""
    for i in range(0, len(data), 1024):
        body = b"M%x,%x:" % (addr + i, min(1024, len(data) - i)) + data[i:i + 1024].hex().encode()
        s.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xFF))
        while b"#" not in buf or len(buf) < buf.index(b"#") + 3:
            buf += s.recv(65536)
        reply = buf[buf.index(b"$") + 1:buf.index(b"#")]
        buf = buf[buf.index(b"#") + 3:]
        check_eq(reply, b"OK", "M packet")
        s.sendall(b"+")
    s.sendall(b"$D#44")
    while b"$OK#" not in buf:
        buf += s.recv(65536)
    s.close()


def scenario_kdump(r, image):
    run_to_loop(r)
    # A page of random bytes, which zlib cannot shrink, written through the
    # debugger stub at 2 MiB.
    rnd = os.urandom(PAGE)
    gdb_write(r.path("gdb.sock"), 0x200000, rnd)
    # The debugger's detach let the guest run again.
    r.c.ok("stop")
    check_eq(r.dump("k.kd", format="kdump-zlib"), {"return": {}}, "kdump")
    with open(r.path("k.kd"), "rb") as f:
        stream = f.read()
    check_eq(stream[:16], b"makedumpfile" + bytes(4), "start header signature")
    check_eq(int.from_bytes(stream[16:24], "big"), 1, "type")
    check_eq(int.from_bytes(stream[24:32], "big"), 1, "version")
    check_eq(stream[32:4096], bytes(4096 - 32), "the rest of the start header")
    check_eq(stream[-16:], b"\xff" * 16, "end marker")
    out = subprocess.run(["makedumpfile", "-R", r.path("k.kdump")], stdin=open(r.path("k.kd"), "rb"),
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, "makedumpfile -R: %s" % (out.stdout + out.stderr))
    pfns, pages, zero_desc, raw = kdump_pages(r.path("k.kdump"))
    ram = r.pmem(0, 64 << 20)
    check_eq(pfns[:16384], list(range(16384)), "RAM pages in the bitmap")
    for pfn in range(16384):
        if pages[pfn] != ram[pfn * PAGE:(pfn + 1) * PAGE]:
            raise Fail("page %d differs from pmemsave" % pfn)
    check(zero_desc > 0, "zero pages share the zero page")
    check_eq(pages[0x200], rnd, "the random page")
    check(raw >= 1, "the random page is stored raw")
    flash = r.pmem(0xFFFF0000, 0x10000)
    check_eq(b"".join(pages[0xFFFF0 + i] for i in range(16)), flash, "the top flash block")
    check_eq(r.quit(), 0, "exit status")


SCENARIOS = {
    "elf-xbox": (scenario_elf_xbox, "xbox", ["-S"]),
    "elf-none": (scenario_elf_none, "none", ["-m", "64M", "-cpu", "486,apic-id=0", "-S"]),
    "filter": (scenario_filter, "xbox", ["-S"]),
    "errors": (scenario_errors, "xbox", ["-S"]),
    "detached": (scenario_detached, "xbox", ["-S"]),
    "kdump-none": (scenario_kdump_none, "none", ["-m", "64M", "-cpu", "486,apic-id=0", "-S"]),
    "kdump": (scenario_kdump, "xbox", ["-S", "-gdb", "unix:gdb.sock,server=on,wait=off"]),
}


def main():
    zyva, image, workdir, scenario = sys.argv[1:5]
    fn, machine, args = SCENARIOS[scenario]
    r = None
    try:
        r = Run(zyva, image if machine == "xbox" else None, workdir, args, machine)
        fn(r, image)
    except Fail as e:
        print("FAIL: %s" % e)
        if r:
            r.close()
            r.err.seek(0)
            print(r.err.read()[-2000:])
        return 1
    finally:
        if r:
            r.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
