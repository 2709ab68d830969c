#!/usr/bin/env python3
"""COLO between two instances of the program, and against a scripted
primary.

    colo-test.py ZYVA READER DIR SCENARIO [IMAGE]

The "xbox_" scenarios run the Xbox machine on IMAGE, the dirty-RAM flash
image, as primary and secondary: "xbox_checkpoints" (checkpoints follow
x-checkpoint-delay), "xbox_delay" (a new delay: one checkpoint at once,
then the new interval), "xbox_failover_secondary" (the secondary's guest
runs between checkpoints and finds its RAM as its own last round left it;
the primary killed, x-colo-lost-heartbeat on the secondary, which runs
on), "xbox_failover_primary" (the same the other way round),
"xbox_failover_primary_long_delay" (the same while the next tick is
minutes away: the failover does not wait for it), "xbox_shared_disk" (one
disk image file for both: the secondary cannot take it and waits stopped
until its failover), "xbox_checkpoint_releases" (a colo-compare on
the primary sends a frame without its twin at the next checkpoint), "xbox_quit_primary" and
"xbox_quit_primary_long_delay" (a quit in COLO ends the primary with
status 0).  The others run the "none" machine:
"sections" (the COLOState section only with x-colo), "not_enabled",
"unknown_message" and "short_blob" (a scripted primary on the incoming
socket).  "ping" runs IMAGE, the NE2000 image, on the ISA PC behind the
COLO network filters and the compare, and pings it.  Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.
Every wait is bounded.
"""

import importlib.util
import os
import re
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("migrate_test",
                                              os.path.join(HERE, "migrate-test.py"))
mt = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mt)
Fail, check, check_eq, TIMEOUT = mt.Fail, mt.check, mt.check_eq, mt.TIMEOUT
Program = mt.Program

# Message ids on the COLO streams.
CHECKPOINT_READY, CHECKPOINT_REQUEST, CHECKPOINT_REPLY, VMSTATE_SEND, VMSTATE_SIZE = range(5)
TRACE_LINE = re.compile(r"^\d+@(\d+\.\d+):colo_send_message Send 'checkpoint-request' message$")


def set_colo(p):
    p.c.ok("migrate-set-capabilities",
           {"capabilities": [{"capability": "x-colo", "state": True}]})


def wait_for(what, cond, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        got = cond()
        if got:
            return got
        check(time.monotonic() < deadline, what)
        time.sleep(0.02)


def requests(p):
    """The host times of the checkpoint requests p has traced."""
    return [float(m.group(1)) for m in map(TRACE_LINE.match, p.stderr().splitlines()) if m]


def wait_stderr(p, text):
    wait_for("%r never printed: %s" % (text, p.stderr()[-2000:]), lambda: text in p.stderr())


def colo_pair(zyva, d, image, trace=("-trace", "colo_send_message"), extra=(), src_extra=()):
    """Primary and secondary on IMAGE, in COLO once this returns."""
    port = mt.free_port()
    dst = Program(zyva, d, "dst", list(extra) + ["-incoming", "tcp:127.0.0.1:%d" % port],
                  image=image)
    src = Program(zyva, d, "src", list(trace) + list(extra) + list(src_extra), image=image)
    for p in (src, dst):
        set_colo(p)
    mt.wait_rounds(d, "src", 2, src)
    # Fast enough that the 48 MiB the guest dirties each round converge.
    src.c.ok("migrate-set-parameters", {"max-bandwidth": 1 << 30, "downtime-limit": 2000})
    src.c.ok("migrate", {"uri": "tcp:127.0.0.1:%d" % port})
    wait_for("the primary never reached colo",
             lambda: src.c.ok("query-migrate").get("status") == "colo", 4 * TIMEOUT)
    check_eq(src.c.ok("query-migrate"), {"status": "colo"}, "query-migrate in colo")
    return src, dst


def xbox_checkpoints(zyva, d, image):
    src, dst = colo_pair(zyva, d, image)
    try:
        times = wait_for("fewer than 6 checkpoints", lambda: len(requests(src)) >= 6 and
                         requests(src), 4 * TIMEOUT)
        # At the default 200 ms a tick comes five times a second; a slow
        # host only spaces them further.
        first = times[0]
        wait_for("no checkpoint 2 s after the first",
                 lambda: requests(src)[-1] >= first + 2.0, 4 * TIMEOUT)
        in_two = [t for t in requests(src) if t < first + 2.0]
        check(len(in_two) <= 20, "%d checkpoint requests in 2 s" % len(in_two))
        check("Unexpected COLO message" not in src.stderr(), src.stderr())
    finally:
        src.quit()
        dst.quit()


def quiet_for(p, seconds):
    """Waits until p has sent no checkpoint request for seconds; returns
    the count then."""
    n = len(requests(p))
    since = time.monotonic()
    deadline = since + 4 * TIMEOUT
    while time.monotonic() - since < seconds:
        check(time.monotonic() < deadline, "checkpoints never paused")
        time.sleep(0.05)
        m = len(requests(p))
        if m != n:
            n, since = m, time.monotonic()
    return n


def xbox_delay(zyva, d, image):
    src, dst = colo_pair(zyva, d, image)
    try:
        wait_for("no checkpoint", lambda: len(requests(src)) >= 2, 4 * TIMEOUT)
        # Back to back for a while: the ticks of that time must not go on
        # asking for checkpoints once the period is long.
        src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 0})
        start = len(requests(src))
        wait_for("no checkpoints back to back", lambda: len(requests(src)) >= start + 10,
                 4 * TIMEOUT)
        time.sleep(1.0)
        # Long enough that no tick of the new interval falls in the test.
        src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 600000})
        n = quiet_for(src, 3.0)
        # Nothing more, whatever the load: the next tick is ten minutes on.
        time.sleep(2.0)
        check_eq(len(requests(src)), n, "checkpoints after the long delay")
        src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 200})
        # The change itself checkpoints at once, then the short ticks resume.
        wait_for("no checkpoint after the delay went back",
                 lambda: len(requests(src)) >= n + 3, 4 * TIMEOUT)
    finally:
        src.quit()
        dst.quit()


def rounds_run_on(d, name, proc, after=2):
    """name's guest prints at least after more rounds, all good, in order."""
    start = len(mt.xbox_rounds(mt.console(d, name)))
    got = mt.wait_rounds(d, name, start + after, proc)
    check_eq([n for n, _ in got], list(range(got[0][0], got[0][0] + len(got))),
             "%s's rounds in order" % name)
    check_eq([r for r in got if r[1]], [], "%s's rounds with bad pages" % name)
    return got


def lose_after_checkpoints(src, lost):
    """Kills lost, one side of the pair, once src has checkpointed a few times."""
    wait_for("no checkpoint", lambda: len(requests(src)) >= 3, 4 * TIMEOUT)
    lost.p.kill()
    lost.p.wait()


# A round line anywhere in a console: a checkpoint may stop the secondary in
# the middle of a line, and the primary's state it loads goes on elsewhere.
ROUND_IN = re.compile(r"round (\d+) bad (\d+)\n")


def loose_rounds(text):
    return [(int(m.group(1)), int(m.group(2))) for m in ROUND_IN.finditer(text)]


def rounds_after(d, name, proc, offset, n):
    """The first n complete round lines name printed after offset bytes of
    its console, from the first line that starts after offset."""
    def lines():
        text = mt.console(d, name)[offset:]
        cut = text.find("\n")
        rest = text[cut + 1:] if cut >= 0 else ""
        got = mt.xbox_rounds(rest)
        check(proc.p.poll() is None, "%s ended: %s" % (name, proc.stderr()))
        return got if len(got) >= n else None
    return wait_for("%s printed fewer than %d rounds after its failover" % (name, n), lines)


def xbox_failover_secondary(zyva, d, image):
    src, dst = colo_pair(zyva, d, image)
    try:
        # The secondary runs between checkpoints, and what it finds in RAM is
        # what its own last round left there.  Back to back, the primary
        # hardly runs between two checkpoints while the secondary runs
        # through the primary's save: it stamps pages the next checkpoint
        # does not carry.
        src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 0})
        # Back to back, a round ends on the secondary only when it fits the
        # short run between two checkpoints: twenty come soon in a plain
        # build.  A slow one (the sanitizers) may see none; a period of 2 s
        # then leaves the secondary room for a few.
        def dst_rounds():
            check(dst.p.poll() is None, "dst ended: %s" % dst.stderr())
            return len(loose_rounds(mt.console(d, "dst")))
        deadline = time.monotonic() + TIMEOUT
        while dst_rounds() < 20 and time.monotonic() < deadline:
            time.sleep(0.1)
        if dst_rounds() < 20:
            src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 2000})
            wait_for("the secondary's guest never ran in COLO", lambda: dst_rounds() >= 3,
                     4 * TIMEOUT)
        src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 200})
        lose_after_checkpoints(src, src)
        last_src = mt.xbox_rounds(mt.console(d, "src"))[-1][0]
        dst.c.ok("x-colo-lost-heartbeat")
        dst.wait_status("running")
        before = mt.console(d, "dst")
        check_eq([r for r in loose_rounds(before) if r[1]], [],
                 "the secondary's rounds with bad pages in COLO")
        got = rounds_after(d, "dst", dst, len(before), 3)
        check_eq([n for n, _ in got], list(range(got[0][0], got[0][0] + len(got))),
                 "dst's rounds in order")
        check_eq([r for r in got if r[1]], [], "dst's rounds with bad pages")
        # It goes on from where the pair was, not from the start.
        last = max([last_src] + [n for n, _ in loose_rounds(before)])
        check(0 < got[0][0] <= last + 2, "secondary goes on at round %d, the pair reached %d"
              % (got[0][0], last))
        mt.quits_cleanly(dst)
    finally:
        src.quit()
        dst.quit()


def xbox_shared_disk(zyva, d, image):
    """Both on one disk image file: the primary holds its lock, so the
    secondary cannot write it and waits stopped, saying so; its failover
    still runs it on."""
    with open(os.path.join(d, "disk.raw"), "wb") as f:
        f.truncate(1 << 20)
    src, dst = colo_pair(zyva, d, image,
                         extra=["-drive", "if=none,id=d0,file=disk.raw,format=raw"])
    try:
        lose_after_checkpoints(src, src)
        check("COLO: the secondary stays stopped between checkpoints" in dst.stderr(),
              dst.stderr())
        check_eq(mt.console(d, "dst"), "", "the secondary's guest without its disk")
        dst.c.ok("x-colo-lost-heartbeat")
        dst.wait_status("running")
        rounds_run_on(d, "dst", dst)
        mt.quits_cleanly(dst)
    finally:
        src.quit()
        dst.quit()


def framed(frame):
    return struct.pack(">I", len(frame)) + frame


def ipv4_frame(proto, l4):
    """An IPv4 packet in an Ethernet frame (checksums are not compared)."""
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), 1, 0, 64, proto, 0,
                     socket.inet_aton("10.0.0.2"), socket.inet_aton("10.0.0.1"))
    return mac("52:54:00:00:00:01") + mac("52:54:00:00:00:02") + b"\x08\x00" + ip + l4


def udp_frame(payload):
    return ipv4_frame(17, struct.pack("!HHHH", 4000, 53, 8 + len(payload), 0) + payload)


def tcp_frame(sport, payload, flags):
    return ipv4_frame(6, struct.pack("!HHIIBBHHH", sport, 80, 1, 1000, 5 << 4, flags, 8192, 0, 0) +
                      payload)


def xbox_checkpoint_releases(zyva, d, image):
    """A colo-compare on the primary, its three devices on this script: a
    primary frame without its twin leaves at the next checkpoint, which
    leaves the pair at one state."""
    servers = {}
    for dev in "pso":
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(TIMEOUT)
        servers[dev] = srv
    src_extra = ["-trace", "colo_compare_main", "-object", "iothread,id=t"]
    for dev, srv in servers.items():
        src_extra += ["-chardev", "socket,id=%s,host=127.0.0.1,port=%d,reconnect=1" % (
            dev, srv.getsockname()[1])]
    src_extra += ["-object", "colo-compare,id=c,primary_in=p,secondary_in=s,outdev=o,iothread=t"]
    conns = {}
    src, dst = colo_pair(zyva, d, image, src_extra=src_extra)
    try:
        for dev, srv in servers.items():
            try:
                conns[dev], _ = srv.accept()
            except socket.timeout:
                raise Fail("%s never connected: %s" % (dev, src.stderr()[-2000:]))
        # Until the program has seen its connection, a device drops what
        # is written to it.
        wait_for("the compare's devices never connected", lambda: all(
            not c["filename"].startswith("disconnected")
            for c in src.c.ok("query-chardev") if c["label"] in servers))
        # Checkpoints only when asked.
        long_delay(src)
        frame = udp_frame(b"no twin" * 8)
        # Behind it a pure ACK, which leaves as soon as the secondary has
        # sent anything on its connection: once it is out, the compare has
        # the frame.
        ack = tcp_frame(5000, b"", 0x10)
        conns["p"].sendall(framed(frame) + framed(ack))
        conns["s"].sendall(framed(tcp_frame(5000, b"0123456789", 0x18)))
        conns["o"].settimeout(TIMEOUT)

        def read_out(n):
            got = b""
            while len(got) < n:
                try:
                    chunk = conns["o"].recv(n - len(got))
                except socket.timeout:
                    raise Fail("nothing left: %s" % src.stderr()[-2000:])
                check(chunk, "o closed")
                got += chunk
            return got

        check_eq(read_out(4 + len(ack)), framed(ack), "the barrier")
        n = len(requests(src))
        src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 600000})
        wait_for("no checkpoint", lambda: len(requests(src)) > n, 4 * TIMEOUT)
        check_eq(read_out(4 + len(frame)), framed(frame), "what left")
        # Traced once the frame is out.
        wait_stderr(src, "checkpoint and release packet")
        check("packet old" not in src.stderr(), src.stderr()[-2000:])
    finally:
        for c in list(conns.values()) + list(servers.values()):
            c.close()
        src.quit()
        dst.quit()


def long_delay(src):
    """A delay whose next tick falls after the test: only its own change
    checkpoints."""
    src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 600000})
    quiet_for(src, 1.0)


def xbox_failover_primary(zyva, d, image, delay=None):
    src, dst = colo_pair(zyva, d, image)
    try:
        if delay:
            wait_for("no checkpoint", lambda: len(requests(src)) >= 3, 4 * TIMEOUT)
            delay(src)
        lose_after_checkpoints(src, dst)
        src.c.ok("x-colo-lost-heartbeat")
        wait_for("the primary's migration did not complete",
                 lambda: src.c.ok("query-migrate").get("status") == "completed")
        src.wait_status("running")
        rounds_run_on(d, "src", src)
        # COLO has ended with the failover.
        check_eq(src.c.error("x-colo-lost-heartbeat"), "The feature 'colo' is not enabled",
                 "after the failover")
        mt.quits_cleanly(src)
    finally:
        src.quit()
        dst.quit()


def xbox_quit_primary(zyva, d, image, delay=None):
    """The primary ends at a quit while in COLO, between ticks."""
    src, dst = colo_pair(zyva, d, image)
    try:
        wait_for("no checkpoint", lambda: len(requests(src)) >= 2, 4 * TIMEOUT)
        if delay:
            delay(src)
        mt.quits_cleanly(src)
    finally:
        src.quit()
        dst.quit()


def colo_stream(zyva, d, name, colo):
    """A stream file of the "none" machine, with or without x-colo."""
    src = Program(zyva, d, "src-" + name)
    try:
        if colo:
            set_colo(src)
        # The file appears only once cat has written all of it: the
        # program reaches its state before cat has drained the pipe.
        src.c.ok("migrate", {"uri": "exec:cat > %s.part && mv %s.part %s" % (name, name, name)})
        want = "colo" if colo else "completed"
        wait_for("the stream's migration never reached " + want,
                 lambda: src.c.ok("query-migrate").get("status") == want)
    finally:
        # In COLO the primary waits for a secondary that never answers.
        src.p.kill()
        src.p.wait()
        src.c.close()
    path = os.path.join(d, name)
    wait_for("the stream file was never written", lambda: os.path.exists(path))
    with open(path, "rb") as f:
        return f.read()


def sections(zyva, reader, d):
    colo_stream(zyva, d, "plain.zyvm", False)
    names = mt.sections(reader, os.path.join(d, "plain.zyvm"))
    check("globalstate" in names and "COLOState" not in names, "without x-colo: %r" % names)
    colo_stream(zyva, d, "colo.zyvm", True)
    names = mt.sections(reader, os.path.join(d, "colo.zyvm"))
    check("COLOState" in names, "with x-colo: %r" % names)


def not_enabled(zyva, reader, d):
    p = Program(zyva, d, "p")
    try:
        for _ in range(2):
            check_eq(p.c.error("x-colo-lost-heartbeat"), "The feature 'colo' is not enabled",
                     "outside COLO")
        rsp = p.c.cmd("xen-colo-do-checkpoint")
        check_eq(rsp.get("error", {}).get("class"), "CommandNotFound", "xen-colo-do-checkpoint")
        mt.quits_cleanly(p)
    finally:
        p.quit()


def be32(v):
    return struct.pack(">I", v)


def scripted_primary(zyva, d):
    """A secondary that has loaded a COLO stream from this script's socket
    and said it is ready; returns (the program, the socket)."""
    stream = colo_stream(zyva, d, "colo.zyvm", True)
    port = mt.free_port()
    dst = Program(zyva, d, "dst", ["-incoming", "tcp:127.0.0.1:%d" % port])
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.sendall(stream)
    got = b""
    while len(got) < 4:
        try:
            chunk = s.recv(4 - len(got))
        except TimeoutError:
            raise Fail("the secondary never said it was ready: " + dst.stderr())
        check(chunk, "the secondary closed before it was ready: " + dst.stderr())
        got += chunk
    check_eq(got, be32(CHECKPOINT_READY), "the secondary's first message")
    return dst, s


def unknown_message(zyva, reader, d):
    dst, s = scripted_primary(zyva, d)
    try:
        s.sendall(be32(VMSTATE_SEND))
        wait_stderr(dst, "Got unknown COLO message: 3")
        # COLO has ended; the secondary waits for the failover, then runs.
        dst.c.ok("x-colo-lost-heartbeat")
        dst.wait_status("running")
        mt.quits_cleanly(dst)
    finally:
        s.close()
        dst.quit()


def peak_rss_kib(p):
    # Resident, not virtual: a sanitizer build reserves terabytes it never
    # touches.
    with open("/proc/%d/status" % p.p.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise Fail("no VmHWM")


def short_blob(zyva, reader, d):
    dst, s = scripted_primary(zyva, d)
    try:
        s.sendall(be32(CHECKPOINT_REQUEST))
        check_eq(s.recv(4), be32(CHECKPOINT_REPLY), "the reply")
        # Announces 256 TiB, sends 10 bytes and leaves.
        s.sendall(be32(VMSTATE_SEND) + be32(VMSTATE_SIZE) + struct.pack(">Q", 1 << 48) +
                  b"0123456789")
        s.close()
        wait_stderr(dst, "Got 10 VMState data, less than expected 281474976710656")
        check(peak_rss_kib(dst) < 1024 * 1024, "peak resident %d KiB" % peak_rss_kib(dst))
        dst.c.ok("x-colo-lost-heartbeat")
        dst.wait_status("running")
        mt.quits_cleanly(dst)
    finally:
        s.close()
        dst.quit()


NIC_MAC, PEER_MAC = "52:54:00:12:34:56", "02:00:00:00:00:02"
GUEST_IP, PEER_IP = "10.0.2.15", "10.0.2.2"


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def inet_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


def arp_request():
    return (mac("ff:ff:ff:ff:ff:ff") + mac(PEER_MAC) + b"\x08\x06" +
            struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac(PEER_MAC) +
            socket.inet_aton(PEER_IP) + bytes(6) + socket.inet_aton(GUEST_IP))


def is_arp_reply(frame):
    return (len(frame) >= 42 and frame[12:14] == b"\x08\x06" and
            frame[20:22] == b"\x00\x02" and frame[22:28] == mac(NIC_MAC) and
            frame[28:32] == socket.inet_aton(GUEST_IP))


def echo_request(seq, payload):
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x1234, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", inet_sum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0,
                     socket.inet_aton(PEER_IP), socket.inet_aton(GUEST_IP))
    ip = ip[:10] + struct.pack("!H", inet_sum(ip)) + ip[12:]
    return mac(NIC_MAC) + mac(PEER_MAC) + b"\x08\x00" + ip + icmp


def echo_reply_payload(frame, seq):
    """The payload of frame when it is the guest's echo reply seq, else None."""
    if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 1:
        return None
    ihl = (frame[14] & 0x0f) * 4
    (total,) = struct.unpack("!H", frame[16:18])
    icmp = frame[14 + ihl:14 + total]
    if len(icmp) < 8 or icmp[0] != 0 or struct.unpack("!HH", icmp[4:8]) != (0x1234, seq):
        return None
    return icmp[8:] if inet_sum(icmp) == 0 else None


def ping(zyva, reader, d, image):
    """IMAGE, the NE2000 image that answers ARP and ICMP echo for
    10.0.2.15, runs on the ISA PC as primary and secondary, the NIC's
    socket back-end talking to this script over UDP.  The primary's filters
    mirror what comes from outside to the secondary, divert what its guest
    sends to colo-compare and send what the compare releases out; the
    secondary's take what the mirror sends in and divert what its guest
    sends to the compare.  Every echo request gets its answer, each once."""
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    nic_port = mt.free_port()
    mirror, sec_out, pri_out, released, incoming = (mt.free_port() for _ in range(5))

    def machine(name):
        return ["-machine", "isapc", "-bios", image, "-debugcon", "file:%s.txt" % name,
                "-device", "ne2k_isa,netdev=n0,mac=" + NIC_MAC]

    def chardev(name, port, server):
        mode = "server=on,wait=off" if server else "reconnect=1"
        return ["-chardev", "socket,id=%s,host=127.0.0.1,port=%d,%s" % (name, port, mode)]

    src = Program(zyva, d, "src", machine("src") + [
        "-trace", "colo_compare_main",
        "-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (
            peer.getsockname()[1], nic_port)] +
        chardev("mirror0", mirror, True) + chardev("compare1", sec_out, True) +
        chardev("compare0", pri_out, True) + chardev("compare0-0", pri_out, False) +
        chardev("compare_out", released, True) + chardev("compare_out0", released, False) + [
        "-object", "filter-mirror,id=m0,netdev=n0,queue=tx,outdev=mirror0",
        "-object", "filter-redirector,id=redire0,netdev=n0,queue=rx,indev=compare_out",
        "-object", "filter-redirector,id=redire1,netdev=n0,queue=rx,outdev=compare0",
        "-object", "iothread,id=t",
        "-object", "colo-compare,id=comp0,primary_in=compare0-0,secondary_in=compare1,"
                   "outdev=compare_out0,iothread=t"])
    dst = None
    try:
        dst = Program(zyva, d, "dst", machine("dst") + [
            # Sent nowhere: the secondary's guest reaches outside only
            # through the compare.
            "-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (
                mt.free_port(), mt.free_port())] +
            chardev("red0", mirror, False) + chardev("red1", sec_out, False) + [
            "-object", "filter-redirector,id=f1,netdev=n0,queue=tx,indev=red0",
            "-object", "filter-redirector,id=f2,netdev=n0,queue=rx,outdev=red1",
            "-object", "filter-rewriter,id=rew0,netdev=n0,queue=all",
            "-incoming", "tcp:127.0.0.1:%d" % incoming])
        wait_for("the guest never got ready", lambda: "ready" in mt.console(d, "src"))
        for p in (src, dst):
            set_colo(p)
        src.c.ok("migrate", {"uri": "tcp:127.0.0.1:%d" % incoming})
        wait_for("the primary never reached colo",
                 lambda: src.c.ok("query-migrate").get("status") == "colo", 4 * TIMEOUT)

        guest = ("127.0.0.1", nic_port)
        peer.settimeout(TIMEOUT)

        def ask(frame, what):
            peer.sendto(frame, guest)
            try:
                data, _ = peer.recvfrom(65536)
            except socket.timeout:
                raise Fail("no answer to the %s: %s" % (what, src.stderr()[-2000:]))
            return data

        check(is_arp_reply(ask(arp_request(), "ARP request")), "not an ARP reply")
        for seq in range(1, 21):
            payload = bytes((seq * 31 + i) & 0xff for i in range(56))
            got = echo_reply_payload(ask(echo_request(seq, payload), "echo %d" % seq), seq)
            check(got == payload, "echo %d: not its reply" % seq)
            # It left with its twin from the secondary, not for being old.
            check("packet old" not in src.stderr(), "echo %d answered unmatched: %s" %
                  (seq, src.stderr()[-2000:]))
        # Each answer left once, and the last with its twin too (the
        # release is traced after the frame is out).
        peer.settimeout(1.0)
        try:
            extra, _ = peer.recvfrom(65536)
            raise Fail("a second answer: %r" % extra[:60].hex())
        except socket.timeout:
            pass
        check("packet old" not in src.stderr(), "an answer released unmatched: %s" %
              src.stderr()[-2000:])
        check_eq(src.c.ok("query-migrate").get("status"), "colo", "still in colo")
        mt.quits_cleanly(src)
        mt.quits_cleanly(dst)
    finally:
        peer.close()
        if dst:
            dst.quit()
        src.quit()


CHECKPOINT_LINE = re.compile(
    r"^\d+@(\d+\.\d+):colo_(?:send|receive)_message (?:Send|Receive) "
    r"'(checkpoint-request|vmstate-loaded)' message$")


def bench_checkpoints(zyva, d, image, count):
    """Prints the host seconds of count checkpoints of the Xbox, each made
    on demand after the guest has dirtied its rounds' RAM again, request
    to loaded, one a line."""
    src, dst = colo_pair(zyva, d, image, ["-trace", "colo_send_message", "-trace", "colo_receive_message"])
    try:
        # Checkpoints only when asked: setting the delay makes one.
        src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 600000})
        quiet_for(src, 1.0)
        for i in range(count):
            start = len(mt.xbox_rounds(mt.console(d, "src")))
            mt.wait_rounds(d, "src", start + 3, src)
            n = len(requests(src))
            src.c.ok("migrate-set-parameters", {"x-checkpoint-delay": 600000})
            wait_for("checkpoint %d never loaded" % i, lambda: len(
                [m for m in map(CHECKPOINT_LINE.match, src.stderr().splitlines())
                 if m and m.group(2) == "vmstate-loaded"]) > n, 4 * TIMEOUT)
        marks = [m for m in map(CHECKPOINT_LINE.match, src.stderr().splitlines()) if m]
        # Pairs of request and loaded, from the ones asked for here.
        pairs = [(float(a.group(1)), float(b.group(1))) for a, b in zip(marks, marks[1:])
                 if a.group(2) == "checkpoint-request" and b.group(2) == "vmstate-loaded"]
        for t0, t1 in pairs[-count:]:
            print("%.6f" % (t1 - t0))
    finally:
        src.quit()
        dst.quit()


SCENARIOS = {
    "sections": sections, "not_enabled": not_enabled, "unknown_message": unknown_message,
    "short_blob": short_blob,
}
XBOX_SCENARIOS = {
    "xbox_checkpoints": xbox_checkpoints, "xbox_delay": xbox_delay,
    "xbox_failover_secondary": xbox_failover_secondary,
    "xbox_failover_primary": xbox_failover_primary,
    "xbox_shared_disk": xbox_shared_disk,
    "xbox_checkpoint_releases": xbox_checkpoint_releases,
    "xbox_failover_primary_long_delay":
        lambda zyva, d, image: xbox_failover_primary(zyva, d, image, long_delay),
    "xbox_quit_primary": xbox_quit_primary,
    "xbox_quit_primary_long_delay":
        lambda zyva, d, image: xbox_quit_primary(zyva, d, image, long_delay),
}


def main():
    zyva, reader, d, scenario = sys.argv[1:5]
    try:
        if scenario == "bench_checkpoints":
            bench_checkpoints(zyva, d, sys.argv[5], int(sys.argv[6]))
            return 0
        if scenario == "ping":
            ping(zyva, reader, d, sys.argv[5])
        elif scenario in XBOX_SCENARIOS:
            XBOX_SCENARIOS[scenario](zyva, d, sys.argv[5])
        else:
            SCENARIOS[scenario](zyva, reader, d)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
