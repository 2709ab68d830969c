#!/usr/bin/env python3
"""Debugger sessions against the zyva program's stub.

    gdb-session.py ZYVA IMAGE DIR SCENARIO

starts ZYVA on the Xbox machine with the flash image IMAGE (xbox-gdb.bin:
flat protected mode, registers set, a loop at 0xffff8040 incrementing the
dword at 0x1000), stopped, with the stub on a Unix socket in DIR, and
drives it either with the real gdb in batch mode (gdb is the oracle of the
protocol) or with a raw client for what gdb never sends.  Prints "PASS" and
exits 0 when the scenario holds, else "FAIL: <what>" and exits 1.  Every
wait is bounded; the program is killed if it outlives the scenario.
"""

import os
import re
import socket
import subprocess
import sys
import time

TIMEOUT = 30.0
LOOP = 0xFFFF8040
COUNTER = 0x1000


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def check_eq(got, want, what):
    if got != want:
        raise Fail("%s: got %r, want %r" % (what, got, want))


def poll(cond):
    """Whether cond() comes true within the time-out."""
    deadline = time.time() + TIMEOUT
    while not cond():
        if time.time() > deadline:
            return False
        time.sleep(0.02)
    return True


def wait_for(path):
    deadline = time.time() + TIMEOUT
    while not os.path.exists(path):
        if time.time() > deadline:
            raise Fail("no socket %s" % path)
        time.sleep(0.05)


class Machine:
    """The program, stopped, with its stub and a human monitor."""

    def __init__(self, zyva, image, workdir, extra=(), port=None):
        self.dir = workdir
        self.port = port
        self.gdb_sock = os.path.join(workdir, "gdb.sock")
        self.mon_sock = os.path.join(workdir, "mon.sock")
        for p in (self.gdb_sock, self.mon_sock):
            if os.path.exists(p):
                os.unlink(p)
        args = [zyva, "-machine", "xbox", "-bios", image, "-nodefaults", "-display", "none",
                "-S", "-gdb", ("tcp::%d" % port) if port else
                "unix:%s,server=on,wait=off" % self.gdb_sock,
                "-monitor", "unix:%s,server=on,wait=off" % self.mon_sock] + list(extra)
        self.err = open(os.path.join(workdir, "zyva.err"), "w+")
        self.proc = subprocess.Popen(args, cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=self.err, stderr=self.err)
        # The caller never gets a program whose start failed: it ends here.
        try:
            if not port:
                wait_for(self.gdb_sock)
            wait_for(self.mon_sock)
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            raise

    def hmp(self, *commands):
        """Runs monitor commands on a fresh connection; their output."""
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(TIMEOUT)
        s.connect(self.mon_sock)
        out = self._read_prompt(s)
        text = ""
        for c in commands:
            s.sendall(c.encode() + b"\n")
            text += self._read_prompt(s)
        s.close()
        return re.sub(r"\x1b\[[0-9]*[A-Z]", "", text)

    @staticmethod
    def _read_prompt(s):
        buf = b""
        while not buf.endswith(b"(zyva) "):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        return buf.decode(errors="replace")

    def wait(self):
        try:
            return self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Fail("the program did not end")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def gdb(machine, *commands, debug=False):
    """gdb -batch connected to the stub; (stdout, stderr)."""
    args = ["gdb", "-batch", "-nx", "-ex", "set pagination off"]
    if debug:
        args += ["-ex", "set debug remote 1"]
    target = (":%d" % machine.port) if machine.port else machine.gdb_sock
    args += ["-ex", "target remote %s" % target]
    for c in commands:
        args += ["-ex", c]
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise Fail("gdb did not end: %s" % (commands,))
    return r.stdout, r.stderr


def objdump_lines(image, offset, vma, count, mach="i386"):
    """The first count instructions objdump shows at image offset."""
    out = subprocess.run(["objdump", "-D", "-b", "binary", "-m", mach,
                          "--start-address=0x%x" % vma,
                          "--adjust-vma=0x%x" % (vma - offset), image],
                         capture_output=True, text=True, check=True).stdout
    insns = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t(?:[0-9a-f]{2} )+\s*\t(.*)", line)
        if m:
            insns.append((int(m.group(1), 16), " ".join(m.group(2).split())))
    return insns[:count]


# ---- Scenarios with gdb ----

def scenario_session(m, image):
    out, err = gdb(m, "break *0x%x" % LOOP, "continue", "info registers", "x/4i $pc",
                   "x/4xw 0xfffffff0", "watch *(int *)0x%x" % COUNTER, "continue",
                   "monitor info status", "stepi", "kill", debug=True)
    check("Breakpoint 1, 0x%08x in ?? ()" % LOOP in out, "breakpoint stop:\n" + out)
    for reg, val in [("eax", 0x12345678), ("ecx", 0x0C0C0C0C), ("edx", 0x0D0D0D0D),
                     ("ebx", 0x0B0B0B0B), ("esp", 0x7000), ("ebp", 0xB0B0),
                     ("esi", 0x51515151), ("edi", 0xD1D1D1D1), ("eip", LOOP),
                     ("cs", 8), ("ss", 0x10), ("ds", 0x10)]:
        check(re.search(r"^%s\s+0x%x\s" % (reg, val), out, re.M), "register %s:\n%s" % (reg, out))
    # The instructions as objdump shows the same bytes.
    got = re.findall(r"^(?:=>)?\s+0x([0-9a-f]+):\t(.*)$", out, re.M)
    got = [(int(a, 16), " ".join(t.split())) for a, t in got]
    check_eq(got[:4], objdump_lines(image, LOOP - 0xFFFF0000, LOOP, 4), "x/4i")
    with open(image, "rb") as f:
        tail = f.read()[-16:]
    words = "\t".join("0x%08x" % int.from_bytes(tail[i:i + 4], "little") for i in range(0, 16, 4))
    check("0xfffffff0:\t" + words in out, "flash tail:\n" + out)
    check("Hardware watchpoint 2: *(int *)0x1000" in out and "New value = 1" in out,
          "watchpoint:\n" + out)
    check("T05thread:01;watch:00001000;" in err, "watch stop report:\n" + err[-3000:])
    # gdb prints the target's console output to its standard error.
    check("VM status: paused (debug)" in err, "monitor channel:\n" + out)
    check("0xffff8049 in ?? ()" in out, "stepi:\n" + out)
    check("[Inferior 1 (Remote target) killed]" in out, "kill:\n" + out)
    check_eq(m.wait(), 0, "exit status after kill")
    m.err.seek(0)
    check("Terminated via GDBstub" in m.err.read(), "kill message")


def scenario_set_register(m, image):
    out, err = gdb(m, "break *0x%x" % LOOP, "continue", "set $eax = 5", "info registers eax",
                   "monitor info registers", "detach")
    check(re.search(r"^eax\s+0x5\s", out, re.M), "gdb's eax:\n" + out)
    check("EAX=00000005" in err, "the monitor's eax:\n" + err)


def scenario_hbreak(m, image):
    out, _ = gdb(m, "hbreak *0xffff8046", "continue", "info registers eip", "detach")
    check("Hardware assisted breakpoint 1 at 0xffff8046" in out, out)
    check(re.search(r"^eip\s+0xffff8046\s", out, re.M), "hbreak stop:\n" + out)


def scenario_rwatch(m, image):
    out, err = gdb(m, "rwatch *(int *)0x%x" % COUNTER, "continue", "detach", debug=True)
    check("Hardware read watchpoint 1: *(int *)0x1000" in out, out)
    check("rwatch:00001000;" in err, "read watch report:\n" + err[-3000:])


def scenario_awatch(m, image):
    out, err = gdb(m, "awatch *(int *)0x%x" % COUNTER, "continue", "detach", debug=True)
    check("Hardware access (read/write) watchpoint 1: *(int *)0x1000" in out, out)
    check("awatch:00001000;" in err, "access watch report:\n" + err[-3000:])


def scenario_detach(m, image):
    out, _ = gdb(m, "break *0x%x" % LOOP, "continue", "detach")
    check("Breakpoint 1," in out, out)
    check("VM status: running" in m.hmp("info status"), "after detach")
    a = m.hmp("x /1wx 0x1000")
    check(poll(lambda: m.hmp("x /1wx 0x1000") != a), "the counter stands still after detach")


def scenario_in_asm(m, image):
    # The guest runs from the reset vector into its loop with the input
    # log on; each logged instruction is objdump's for the same bytes, in
    # 16-bit code up to the far jump and in 32-bit code after it.
    m.hmp("cont")
    time.sleep(0.5)
    m.hmp("stop")
    log = open(os.path.join(m.dir, "in_asm.log")).read()
    blocks = [re.findall(r"^0x([0-9a-f]{8}):  (.*)$", b, re.M) for b in log.split("IN: ")[1:]]
    check(len(blocks) > 5 and all(blocks), "logged blocks:\n" + log[:2000])
    protected = 0xFFFF001C
    for block in blocks:
        start = int(block[0][0], 16)
        mach = "i386" if protected <= start < 0xFFFFFFF0 else "i8086"
        want = objdump_lines(image, start - 0xFFFF0000, start, len(block), mach)
        got = [(int(a, 16), " ".join(t.split())) for a, t in block]
        check_eq(got, want, "%s block at 0x%x" % (mach, start))


def scenario_tcp(m, image):
    # "tcp:" listens without waiting: the monitor answered before any
    # debugger came, and gdb connects to the port.
    check("VM status: paused (prelaunch)" in m.hmp("info status"), "started without a debugger")
    out, _ = gdb(m, "break *0x%x" % LOOP, "continue", "info registers eip", "detach")
    check("Breakpoint 1, 0x%08x in ?? ()" % LOOP in out, "breakpoint over TCP:\n" + out)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---- The raw client ----

def checksum(data):
    return sum(data) & 0xFF


def frame(data, upper=False):
    digits = "%02X" % checksum(data) if upper else "%02x" % checksum(data)
    return b"$" + data + b"#" + digits.encode()


class Raw:
    """A protocol client that sends exactly the bytes it is given."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.settimeout(TIMEOUT)
        self.s.connect(path)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def byte(self):
        while not self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise Fail("connection closed")
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def packet(self, ack=True):
        """The next packet's data, after skipping acknowledgements."""
        while self.byte() != b"$":
            pass
        data = b""
        while True:
            b = self.byte()
            if b == b"#":
                break
            data += b
        digits = self.byte() + self.byte()
        check_eq(int(digits, 16), checksum(data), "reply checksum")
        check(digits == digits.lower(), "lower-case checksum digits")
        if ack:
            self.send(b"+")
        return data

    def ask(self, data, upper=False):
        self.send(frame(data, upper))
        check_eq(self.byte(), b"+", "acknowledgement of %r" % data)
        return self.packet()

    def quiet(self, seconds=0.3):
        """Nothing arrives for a while."""
        self.s.settimeout(seconds)
        try:
            chunk = self.s.recv(65536)
        except socket.timeout:
            chunk = b""
        finally:
            self.s.settimeout(TIMEOUT)
        self.buf += chunk
        return not chunk

    def close(self):
        self.s.close()


def scenario_raw(m, image):
    c = Raw(m.gdb_sock)
    check_eq(c.ask(b"?"), b"T05thread:01;", "stop state")
    # Run-length: '0', '*', ' ' is four '0's, so m0* ,4 reads four bytes
    # at 0.
    check_eq(len(c.ask(b"m0* ,4")), 8, "run-length m0000,4")
    # An escape: }] stands for '}'; "qzyva.sstep" is spelt with an escape
    # of 'z' (0x5a ^ 0x20 = 'z').
    check_eq(c.ask(b"q}Zyva.sstepbits"), b"ENABLE=1,NOIRQ=2,NOTIMER=4", "escaped query")
    check_eq(c.ask(b"qAttached", upper=True), b"1", "upper-case checksum digits (8F)")
    check_eq(c.ask(b"Qzyva.sstep=3"), b"OK", "set step flags")
    check_eq(c.ask(b"qzyva.sstep"), b"0x3", "step flags read back")
    # A bad checksum: "-" and no reply.
    c.send(b"$g#00")
    check_eq(c.byte(), b"-", "nack of a bad checksum")
    check(c.quiet(), "a reply to a bad packet")
    # Our packet again after the client's "-".
    c.send(frame(b"qC"))
    check_eq(c.byte(), b"+", "ack")
    first = c.packet(ack=False)
    c.send(b"-")
    check_eq(c.packet(), first, "retransmission after nack")
    # A packet of 4096 data bytes is dropped without a reply.
    c.send(frame(b"m" + b"0" * 4095))
    check(c.quiet(), "reply to an overlong packet")
    check_eq(c.ask(b"qC"), b"QC1", "the stub after the overlong packet")
    # Memory reads of 2048 and 2049 bytes.
    check_eq(len(c.ask(b"mffff8000,800")), 4096, "m of 2048")
    check_eq(c.ask(b"mffff8000,801"), b"E22", "m of 2049")
    # p before any feature transfer is unknown, afterwards served.
    check_eq(c.ask(b"p8"), b"", "p before target.xml")
    xml = c.ask(b"qXfer:features:read:target.xml:0,7fd")
    check(xml.startswith(b"l<?xml") and b"<architecture>i386</architecture>" in xml and
          b'i386-32bit.xml' in xml, "target.xml: %r" % xml)
    check_eq(c.ask(b"p8"), b"f0ff0000", "p 8 (eip at reset) after target.xml")
    check_eq(c.ask(b"p29"), b"E14", "p 41")
    # Offsets of a transfer: 'm' while more follows, 'l' at the end.
    part = c.ask(b"qXfer:features:read:i386-32bit.xml:0,10")
    check_eq(part, b"m<?xml version=\"1", "first piece")
    whole = c.ask(b"qXfer:features:read:i386-32bit.xml:0,7fd")
    check(whole.startswith(b"l<?xml") and b"org.gnu.gdb.i386.32bit" in whole, "whole document")
    size = len(whole) - 1
    check_eq(c.ask(b"qXfer:features:read:i386-32bit.xml:%x,10" % size), b"l", "at the end")
    check_eq(c.ask(b"qXfer:features:read:i386-32bit.xml:%x,10" % (size + 1)), b"E00",
             "beyond the end")
    check_eq(c.ask(b"qXfer:features:read:nonesuch.xml:0,10"), b"E00", "unknown annex")
    # Breakpoint kinds and lengths.
    check_eq(c.ask(b"Z2,1000,0"), b"E22", "watchpoint of length 0")
    check_eq(c.ask(b"Z5,0,0"), b"", "kind 5")
    check_eq(c.ask(b"z0,1234,1"), b"E22", "removing a missing breakpoint")
    # A short G writes only the registers that arrived whole: 6 bytes are
    # eax and half of ecx.
    regs = c.ask(b"g")
    check_eq(len(regs), 616, "g of 41 registers")
    check_eq(c.ask(b"G44332211aabb"), b"OK", "short G")
    after = c.ask(b"g")
    check_eq(after[:8], b"44332211", "eax of the short G")
    check_eq(after[8:16], regs[8:16], "ecx untouched by the short G")
    # Monitor commands.
    check_eq(c.ask(b"qRcmd,696"), b"E01", "Rcmd of odd length")
    c.send(frame(b"qRcmd," + b"info status".hex().encode()))
    check_eq(c.byte(), b"+", "ack of Rcmd")
    outs = b""
    while True:
        p = c.packet()
        if p == b"OK":
            break
        check(p.startswith(b"O"), "console output packet %r" % p)
        outs += bytes.fromhex(p[1:].decode())
    check_eq(outs, b"VM status: paused (prelaunch)\r\n", "Rcmd output")
    # Threads.
    check_eq(c.ask(b"qfThreadInfo"), b"m1", "first thread")
    check_eq(c.ask(b"qsThreadInfo"), b"l", "end of threads")
    check_eq(c.ask(b"qThreadExtraInfo,9"), b"E22", "extra info of thread 9")
    check_eq(bytes.fromhex(c.ask(b"qThreadExtraInfo,1").decode()), b"CPU#0 [running]",
             "extra info of thread 1")
    check_eq(c.ask(b"Hg9"), b"E22", "Hg9")
    check_eq(c.ask(b"Hg0"), b"OK", "Hg0")
    check_eq(c.ask(b"T9"), b"E22", "T9")
    check_eq(c.ask(b"vCont;x"), b"", "vCont;x")
    check_eq(c.ask(b"vCont;c:9"), b"E22", "vCont;c:9")
    check_eq(c.ask(b"vCont;C"), b"E22", "vCont;C without a signal")
    check_eq(c.ask(b"qSupported:xmlRegisters=i386"), b"PacketSize=1000;qXfer:features:read+",
             "qSupported")
    check_eq(c.ask(b"qAttached"), b"1", "qAttached")
    # A byte while the guest runs stops it, with signal 2.
    c.send(frame(b"c"))
    check_eq(c.byte(), b"+", "ack of c")
    check(c.quiet(0.3), "a reply to c")
    c.send(b"\x03")
    check_eq(c.packet(), b"T02thread:01;", "stop by a byte")
    check_eq(c.ask(b"D"), b"OK", "detach")
    c.close()


def scenario_reconnect(m, image):
    # A first client leaves a breakpoint behind and goes.
    c = Raw(m.gdb_sock)
    check_eq(c.ask(b"Z0,%x,1" % LOOP), b"OK", "breakpoint")
    c.send(frame(b"c"))
    check_eq(c.byte(), b"+", "ack of c")
    check_eq(c.packet(), b"T05thread:01;", "breakpoint stop")
    c.close()
    # "?" of the next one removes it: the guest runs on.
    c = Raw(m.gdb_sock)
    check_eq(c.ask(b"?"), b"T05thread:01;", "stop state")
    c.send(frame(b"c"))
    check_eq(c.byte(), b"+", "ack of c")
    check(poll(lambda: "VM status: running" in m.hmp("info status")), "running again")
    check(poll(lambda: "VM status: running" in m.hmp("info status") and
               int(re.search(r"00001000: (0x[0-9a-f]+)", m.hmp("x /1wx 0x1000")).group(1),
                   16) > 2),
          "running past the stale breakpoint")
    # It goes too, with the guest running; the third one finds the machine
    # paused, its report sent unasked.
    c.close()
    c = Raw(m.gdb_sock)
    check_eq(c.packet(), b"T02thread:01;", "report on connection")
    check("VM status: paused" in m.hmp("info status"), "paused on connection")
    count = int.from_bytes(bytes.fromhex(c.ask(b"m1000,4").decode()), "little")
    check(count > 2, "the counter after the stale breakpoint went: %d" % count)
    c.close()


SCENARIOS = {
    "session": scenario_session,
    "set-register": scenario_set_register,
    "hbreak": scenario_hbreak,
    "rwatch": scenario_rwatch,
    "awatch": scenario_awatch,
    "detach": scenario_detach,
    "raw": scenario_raw,
    "in-asm": scenario_in_asm,
    "tcp": scenario_tcp,
    "reconnect": scenario_reconnect,
}


def main():
    zyva, image, workdir, scenario = sys.argv[1:5]
    extra = ["-d", "in_asm", "-D", os.path.join(workdir, "in_asm.log")] if scenario == "in-asm" else []
    m = Machine(zyva, image, workdir, extra, free_port() if scenario == "tcp" else None)
    try:
        SCENARIOS[scenario](m, image)
    except Fail as e:
        print("FAIL: %s" % e)
        m.close()
        m.err.seek(0)
        print(m.err.read()[-2000:])
        return 1
    finally:
        m.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
