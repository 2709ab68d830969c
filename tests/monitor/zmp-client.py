#!/usr/bin/env python3
"""Scripted machine-protocol and human-monitor sessions against the zyva
program.

    zmp-client.py ZYVA IMAGE DIR SCENARIO

starts ZYVA on the Xbox machine with the flash image IMAGE (stopped, -S)
in the directory DIR, talks to its monitors as a management client would
and checks every answer.  It prints "PASS" and exits 0 when the scenario
holds, else prints "FAIL: <what>" and exits 1.  Every wait is bounded, and
the program is killed if it outlives the scenario.

The client reads every JSON value the program sends, whatever its layout
(one per line, or pretty-printed over several lines), and keeps the events
that arrive between replies.
"""

import json
import os
import re
import select
import socket
import subprocess
import sys
import time

TIMEOUT = 30.0
# The id of a request that has none (any JSON value, null too, is an id).
NO_ID = object()
COUNTER = 0x1000
FLASH_TAIL = 0xFFFFFFF0


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def check_eq(got, want, what):
    if got != want:
        raise Fail("%s: got %r, want %r" % (what, got, want))


class Client:
    """One connection to a machine-protocol monitor."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.buf = ""
        self.decoder = json.JSONDecoder()
        self.events = []

    def send_raw(self, data, fds=()):
        if fds:
            socket.send_fds(self.sock, [data], list(fds))
        else:
            self.sock.sendall(data)

    def send(self, execute, arguments=None, id=NO_ID, control=None, fds=()):
        req = {"execute": execute}
        if arguments is not None:
            req["arguments"] = arguments
        if id is not NO_ID:
            req["id"] = id
        if control is not None:
            req["control"] = control
        # Requests delimit themselves: no line end is left unread when the
        # program exits.
        self.send_raw(json.dumps(req).encode(), fds)

    def _pending_value(self):
        text = self.buf.lstrip()
        if not text:
            return None
        try:
            value, end = self.decoder.raw_decode(text)
        except ValueError:
            return None
        self.buf = text[end:]
        return value

    def recv(self, timeout=TIMEOUT):
        """The next value, or Fail when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            value = self._pending_value()
            if value is not None:
                return value
            left = deadline - time.monotonic()
            check(left > 0, "no message within %.1f s (have %r)" % (timeout, self.buf))
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            data = self.sock.recv(65536)
            check(data, "the connection closed (have %r)" % self.buf)
            self.buf += data.decode()

    def quiet(self, seconds):
        """True when nothing arrives within seconds."""
        try:
            value = self.recv(seconds)
        except Fail:
            return True
        self.buf = json.dumps(value) + self.buf
        return False

    def reply(self):
        while True:
            value = self.recv()
            if "event" in value:
                self.events.append(value)
                continue
            return value

    def cmd(self, execute, arguments=None, id=NO_ID, control=None, fds=()):
        self.send(execute, arguments, id, control, fds)
        return self.reply()

    def ok(self, execute, arguments=None, fds=()):
        rsp = self.cmd(execute, arguments, fds=fds)
        check("return" in rsp, "%s failed: %r" % (execute, rsp))
        return rsp["return"]

    def error(self, execute, arguments=None, id=NO_ID, control=None, fds=()):
        rsp = self.cmd(execute, arguments, id, control, fds)
        check("error" in rsp, "%s did not fail: %r" % (execute, rsp))
        return rsp["error"]["desc"]

    def event(self, name):
        for i, ev in enumerate(self.events):
            if ev["event"] == name:
                return self.events.pop(i)
        while True:
            value = self.recv()
            if value.get("event") == name:
                return value
            check("event" in value, "a reply while waiting for %s: %r" % (name, value))
            self.events.append(value)

    def greeting(self):
        value = self.recv()
        check("ZMP" in value, "expected the greeting first, got %r" % value)
        return value["ZMP"]

    def negotiate(self, enable=None):
        self.greeting()
        args = {"enable": enable} if enable is not None else None
        rsp = self.cmd("zmp_capabilities", args)
        check_eq(rsp, {"return": {}}, "zmp_capabilities")

    def close(self):
        self.sock.close()


class Human:
    """One connection to a human monitor with a line editor."""

    PROMPT = b"(zyva) "
    # The line editor's cursor and erase sequences while it echoes.
    EDITING = re.compile(rb"\x1b\[[0-9]*[A-Za-z]")

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.buf = b""

    def read_until(self, want):
        deadline = time.monotonic() + TIMEOUT
        while want not in self.buf:
            check(time.monotonic() < deadline, "no %r in %r" % (want, self.buf))
            data = self.sock.recv(65536)
            check(data, "the monitor closed after %r" % self.buf)
            self.buf += data
        end = self.buf.index(want) + len(want)
        got, self.buf = self.buf[:end], self.buf[end:]
        return got

    def banner(self):
        check_eq(self.read_until(self.PROMPT), BANNER + self.PROMPT, "banner and prompt")

    def run(self, line, prompt=True):
        """Types line and returns what the command printed (its echo
        checked and dropped), up to the next prompt."""
        self.sock.sendall(line.encode() + b"\r")
        echo = self.read_until(b"\r\n")
        shown = self.EDITING.sub(b"", echo[:-2])
        check(shown.endswith(line.encode()), "echo of %r: %r" % (line, echo))
        if not prompt:
            return None
        return self.read_until(self.PROMPT)[:-len(self.PROMPT)].decode()


def connect_unix(proc, path, timeout=TIMEOUT, ended=lambda: ""):
    """A socket connected to path once proc listens there; ended() tells
    more where proc ends first."""
    deadline = time.monotonic() + timeout
    while True:
        check(proc.poll() is None, "the program ended%s" % ended())
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
        check(time.monotonic() < deadline, "no listener at " + path)
        time.sleep(0.02)


class Zyva:
    """The program under test, killed if still running at the end."""

    def __init__(self, binary, image, workdir, args, pass_fds=(), stdio=False):
        self.workdir = workdir
        cmd = [binary, "-machine", "xbox", "-bios", image, "-nodefaults", "-display", "none",
               "-S"] + args
        self.err_path = os.path.join(workdir, "zyva-stderr.txt")
        err = open(self.err_path, "wb")
        if stdio:
            self.proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=err, pass_fds=pass_fds)
        else:
            self.proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=err, pass_fds=pass_fds)
        err.close()

    def path(self, name):
        return os.path.join(self.workdir, name)

    def connect(self, name):
        """A client of the Unix socket name in the work directory."""
        return Client(connect_unix(self.proc, self.path(name),
                                   ended=lambda: ": %s" % self.stderr()))

    def connect_tcp(self, port):
        deadline = time.monotonic() + TIMEOUT
        while True:
            check(self.proc.poll() is None, "the program ended: %s" % self.stderr())
            try:
                return Client(socket.create_connection(("127.0.0.1", port), TIMEOUT))
            except OSError:
                pass
            check(time.monotonic() < deadline, "no listener on port %d" % port)
            time.sleep(0.02)

    def wait(self):
        try:
            return self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Fail("the program did not end")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def open_fds(self):
        """What each descriptor of the program refers to."""
        base = "/proc/%d/fd" % self.proc.pid
        targets = {}
        for name in os.listdir(base):
            try:
                targets[int(name)] = os.readlink(os.path.join(base, name))
            except OSError:
                pass
        return targets

    def holds(self, fd_of_ours):
        """How many descriptors of the program refer to the file of ours."""
        st = os.fstat(fd_of_ours)
        want = "pipe:[%d]" % st.st_ino
        return sum(1 for t in self.open_fds().values() if t == want)

    def wait_dispatch(self, id):
        """Waits until the main thread took the in-band request id (the
        scenario traces monitor_zmp_cmd_in_band into trace.txt)."""
        want = "monitor_zmp_cmd_in_band %s\n" % id
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                with open(self.path("trace.txt")) as f:
                    if want in f.read():
                        return
            except OSError:
                pass
            check(time.monotonic() < deadline, "request %s was never dispatched" % id)
            time.sleep(0.01)

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_scenario(body, errors=(Fail,)):
    """Runs body(programs) and ends every program it put in programs.

    Prints "PASS" and returns 0, or on one of errors prints "FAIL: <what>"
    with each program's own output on stderr and returns 1: the exit
    status of a session script."""
    programs = []
    try:
        body(programs)
    except errors as e:
        print("FAIL: %s: %s" % (type(e).__name__, e))
        for p in programs:
            print(p.stderr(), file=sys.stderr)
        return 1
    finally:
        for p in programs:
            p.finish()
    print("PASS")
    return 0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_counter(c, z):
    name = z.path("counter.bin")
    c.ok("pmemsave", {"val": COUNTER, "size": 4, "filename": name})
    with open(name, "rb") as f:
        return int.from_bytes(f.read(), "little")


# ---- Scenarios ----

def session(z, image):
    """The whole life of a client: greeting, negotiation, run control,
    memory dumps, queries, reset and quit."""
    c = z.connect("z.sock")
    g = c.greeting()
    check_eq(g["version"]["zyva"], {"major": 2, "minor": 12, "micro": 0}, "version")
    check(isinstance(g["version"]["package"], str) and g["version"]["package"], "package")
    check_eq(g["capabilities"], [], "capabilities")
    rsp = c.cmd("query-status")
    check_eq(rsp["error"], {"class": "CommandNotFound",
                            "desc": "Expecting capabilities negotiation with 'zmp_capabilities'"},
             "query-status before negotiation")
    check_eq(c.cmd("zmp_capabilities"), {"return": {}}, "zmp_capabilities")
    check_eq(c.ok("query-status"), {"status": "prelaunch", "singlestep": False,
                                    "running": False}, "query-status")
    c.ok("cont")
    c.event("RESUME")
    first = read_counter(c, z)
    deadline = time.monotonic() + TIMEOUT
    while read_counter(c, z) == first:
        check(time.monotonic() < deadline, "the counter does not move")
    check_eq(c.ok("query-status")["status"], "running", "status after cont")
    c.ok("stop")
    c.event("STOP")
    check_eq(c.ok("query-status")["status"], "paused", "status after stop")
    check_eq(read_counter(c, z), read_counter(c, z), "the counter of a stopped guest")

    with open(image, "rb") as f:
        tail = f.read()[-16:]
    for cmd in ("pmemsave", "memsave"):
        name = z.path(cmd + ".bin")
        c.ok(cmd, {"val": FLASH_TAIL, "size": 16, "filename": name})
        with open(name, "rb") as f:
            check_eq(f.read(), tail, cmd + " of the flash's last 16 bytes")

    ids = [(d["id"]["vendor"], d["id"]["device"]) for bus in c.ok("query-pci")
           for d in bus["devices"]]
    for fn in ((0x10DE, 0x02A5), (0x10DE, 0x01B2), (0x10DE, 0x01B4)):
        check(fn in ids, "query-pci lacks %04x:%04x: %r" % (fn[0], fn[1], ids))

    c.ok("system_reset")
    c.event("RESET")
    check_eq(c.ok("human-monitor-command", {"command-line": "help p"}), HELP_P.decode(),
             "human-monitor-command")
    names = [e["name"] for e in c.ok("query-commands")]
    check_eq(len(names), 159, "query-commands")
    check_eq(len(set(names)), 159, "query-commands without repeats")
    for gone in ("query-spice", "dump-skeys", "query-cpu-model-baseline"):
        check(gone not in names, gone + " is listed")
    for present in ("query-zmp-schema", "device_add", "netdev_add", "zmp_capabilities"):
        check(present in names, present + " is not listed")
    events = [e["name"] for e in c.ok("query-events")]
    check_eq(len(events), 39, "query-events")
    check_eq((events[0], events[-1]), ("COMMAND_DROPPED", "SHUTDOWN"), "query-events order")
    check(len(c.ok("query-zmp-schema")) > 100, "query-zmp-schema")

    check_eq(c.cmd("quit"), {"return": {}}, "quit")
    ev = c.event("SHUTDOWN")
    check_eq(ev["data"], {"guest": False}, "SHUTDOWN")
    check_eq(z.wait(), 0, "exit status")


def negotiation(z, image):
    c = z.connect("z.sock")
    c.greeting()
    check_eq(c.error("zmp_capabilities", {"enable": ["oob"]}),
             "This monitor does not support Out-Of-Band (OOB)", "oob without x-oob")
    # Still negotiating.
    check_eq(c.error("query-status"),
             "Expecting capabilities negotiation with 'zmp_capabilities'", "still negotiating")
    check_eq(c.cmd("zmp_capabilities"), {"return": {}}, "zmp_capabilities")
    rsp = c.cmd("zmp_capabilities")
    check_eq(rsp["error"], {"class": "CommandNotFound",
                            "desc": "Capabilities negotiation is already complete, "
                                    "command ignored"}, "second negotiation")
    check_eq(c.error("no-such-command"), "The command no-such-command has not been found",
             "unknown command")
    check_eq(c.error("query-status", control={"run-oob": True}),
             "Please enable Out-Of-Band first for the session during capabilities negotiation",
             "run-oob without oob")
    c.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def requests(z, image):
    """Malformed input, ids of every kind, requests back to back."""
    c = z.connect("z.sock")
    c.negotiate()
    c.send_raw(b'{"execute": "query-status", "id": 5, }')
    rsp = c.reply()
    check("error" in rsp and "id" not in rsp, "malformed JSON: %r" % rsp)
    c.send_raw(b'{"id": "missing", "arguments": {}}')
    rsp = c.reply()
    check("error" in rsp and "id" not in rsp, "missing execute: %r" % rsp)
    c.send_raw(b'[1, 2]')
    rsp = c.reply()
    check_eq(rsp, {"error": {"class": "GenericError", "desc": "ZMP input must be a JSON object"}},
             "not an object")
    for id in (7, -1.5, "text", True, None, [1, "two", {}], {"a": [None]}):
        rsp = c.cmd("query-status", id=id)
        check("return" in rsp and "id" in rsp, "id %r: %r" % (id, rsp))
        check_eq(rsp["id"], id, "echoed id")
    c.send_raw(json.dumps({"execute": "query-status", "id": "first"}).encode() +
               json.dumps({"execute": "query-name", "id": "second"}).encode())
    check_eq(c.reply()["id"], "first", "first of two")
    check_eq(c.reply()["id"], "second", "second of two")
    check_eq(c.error("human-monitor-command", {"command-line": "info registers",
                                               "cpu-index": 99}),
             "Parameter 'cpu-index' expects a CPU number", "cpu-index 99")
    check_eq(c.ok("human-monitor-command", {"command-line": "  ", "cpu-index": 0}), "",
             "a blank line")
    c.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def out_of_band(z, image):
    c = z.connect("oob.sock")
    g = c.greeting()
    check_eq(g["capabilities"], ["oob"], "capabilities of an x-oob monitor")
    check_eq(c.cmd("zmp_capabilities", {"enable": ["oob"]}), {"return": {}}, "enable oob")
    rsp = c.cmd("query-status")
    check("error" in rsp and "id" not in rsp, "a request without id: %r" % rsp)
    check_eq(rsp["error"]["desc"],
             "Out-Of-Band capability requires that every command contains an 'id' field",
             "a request without id")
    check_eq(c.error("query-status", id="o", control={"run-oob": True}),
             "The command query-status does not support OOB", "run-oob of query-status")

    # An in-band lock holds the main thread; an out-of-band unlock, served
    # by the monitor I/O thread, releases it and is answered first.
    c.send("x-oob-test", {"lock": True}, id="lock")
    c.send("x-oob-test", {"lock": False}, id="unlock", control={"run-oob": True})
    check_eq(c.reply(), {"return": {}, "id": "unlock"}, "the out-of-band reply first")
    check_eq(c.reply(), {"return": {}, "id": "lock"}, "then the in-band one")

    # While the main thread is held, eight requests wait and the ninth is
    # dropped with an event instead of a reply.
    c.send("x-oob-test", {"lock": True}, id="held")
    z.wait_dispatch("held")
    for i in range(1, 10):
        c.send("query-status", id=i)
    ev = c.event("COMMAND_DROPPED")
    check_eq(ev["data"], {"id": 9, "reason": "queue-full"}, "COMMAND_DROPPED")
    c.send("x-oob-test", {"lock": False}, id="release", control={"run-oob": True})
    check_eq(c.reply()["id"], "release", "release")
    check_eq(c.reply()["id"], "held", "held")
    for i in range(1, 9):
        check_eq(c.reply()["id"], i, "queued request")
    check(c.quiet(0.3), "a reply for the dropped request")
    c.send("quit", id="quit")
    check_eq(c.reply()["id"], "quit", "quit")
    check_eq(z.wait(), 0, "exit status")


def reconnect(z, image):
    """A client that closes mid-request leaves nothing for the next one."""
    # The second x-oob monitor's client releases the main thread.
    helper = z.connect("oob2.sock")
    helper.negotiate(["oob"])

    # On an x-oob monitor the main thread runs the request while the I/O
    # thread takes the close and the next connection.
    b1 = z.connect("oob.sock")
    b1.negotiate(["oob"])
    b1.send("x-oob-test", {"lock": True}, id="stale")
    z.wait_dispatch("stale")
    b1.close()
    b2 = z.connect("oob.sock")
    b2.greeting()
    b2.send("zmp_capabilities", {"enable": ["oob"]})
    check_eq(helper.cmd("x-oob-test", {"lock": False}, id="unlock", control={"run-oob": True}),
             {"return": {}, "id": "unlock"}, "unlock")
    check_eq(b2.reply(), {"return": {}}, "the new client's first reply is its own")
    check_eq(b2.cmd("query-status", id="after").get("id"), "after", "and the next")

    # On a plain monitor the closed client's unread request goes, and with
    # it the suspension it caused.
    a1 = z.connect("z.sock")
    a1.negotiate()
    a1.send("x-oob-test", {"lock": True}, id="held")
    a1.send("query-status", id="unread")
    z.wait_dispatch("held")
    a1.close()
    helper.cmd("x-oob-test", {"lock": False}, id="unlock2", control={"run-oob": True})
    a2 = z.connect("z.sock")
    a2.greeting()
    check_eq(a2.cmd("zmp_capabilities"), {"return": {}}, "the next client is read")
    check_eq(a2.ok("query-status")["status"], "prelaunch", "query-status")
    a2.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def events(z, image):
    """Events reach negotiated sessions only."""
    quiet = z.connect("z2.sock")
    quiet.greeting()
    c = z.connect("z.sock")
    c.negotiate()
    c.ok("cont")
    check_eq(c.event("RESUME")["event"], "RESUME", "RESUME")
    c.ok("stop")
    c.event("STOP")
    c.ok("system_reset")
    c.event("RESET")
    c.ok("quit")
    c.event("SHUTDOWN")
    check_eq(z.wait(), 0, "exit status")
    # The client that never negotiated got nothing after its greeting.
    try:
        value = quiet.recv(2)
    except Fail:
        value = None
    check(value is None, "a client still negotiating got %r" % value)


def pretty(z, image):
    c = z.connect("z.sock")
    c.negotiate()
    c.send("query-status", id=1)
    deadline = time.monotonic() + TIMEOUT
    while c.buf.count("\n") < 3:
        check(time.monotonic() < deadline, "no pretty reply")
        ready, _, _ = select.select([c.sock], [], [], 1)
        if ready:
            c.buf += c.sock.recv(65536).decode()
    check(c.buf.lstrip().startswith("{\r\n    \""), "not pretty-printed: %r" % c.buf)
    check_eq(c.reply()["id"], 1, "pretty reply")
    c.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def tcp(z, image):
    c = z.connect_tcp(z.port)
    c.negotiate()
    r, w = os.pipe()
    check_eq(c.error("getfd", {"fdname": "p"}), "No file descriptor supplied via SCM_RIGHTS",
             "getfd over TCP")
    os.close(r)
    os.close(w)
    c.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def descriptors(z, image):
    c = z.connect("z.sock")
    c.negotiate()
    r, w = os.pipe()
    check_eq(c.error("getfd", {"fdname": "p"}), "No file descriptor supplied via SCM_RIGHTS",
             "getfd without a descriptor")
    c.ok("getfd", {"fdname": "p"}, fds=[w])
    check_eq(z.holds(w), 1, "the named descriptor")
    # A new descriptor under the same name replaces the old one.
    c.ok("getfd", {"fdname": "p"}, fds=[w])
    check_eq(z.holds(w), 1, "the replaced descriptor")
    check_eq(c.error("getfd", {"fdname": "1abc"}, fds=[w]),
             "Parameter 'fdname' expects a name not starting with a digit", "getfd 1abc")
    check_eq(z.holds(w), 1, "the refused descriptor is closed")
    c.ok("closefd", {"fdname": "p"})
    check_eq(z.holds(w), 0, "closefd")
    check_eq(c.error("closefd", {"fdname": "p"}), "File descriptor named 'p' not found",
             "closefd again")
    # Descriptors belong to the request they came with: one that took none
    # leaves none for the next request, and holds none once answered.
    c.ok("query-status", fds=[w])
    check_eq(z.holds(w), 0, "a descriptor no request took is closed")
    check_eq(c.error("getfd", {"fdname": "p"}), "No file descriptor supplied via SCM_RIGHTS",
             "getfd after a request that brought a descriptor")
    # A set cut short leaves nothing, not the descriptors sent before it.
    text = json.dumps({"execute": "getfd", "arguments": {"fdname": "p"}}).encode()
    # A stream socket never merges bytes that carry other descriptors into
    # one read, so each part arrives with its own set.
    c.send_raw(text[:10], fds=[w])
    many = [os.dup(w) for _ in range(20)]
    c.send_raw(text[10:], fds=many)
    for fd in many:
        os.close(fd)
    check_eq(c.reply().get("error", {}).get("desc"), "No file descriptor supplied via SCM_RIGHTS",
             "getfd after a truncated set")
    check_eq(z.holds(w), 0, "every descriptor of a truncated set is closed")
    check_eq(c.error("add_client", {"protocol": "x", "fdname": "nope"}),
             "File descriptor named 'nope' has not been found", "add_client")
    c.ok("getfd", {"fdname": "c"}, fds=[w])
    check_eq(c.error("add_client", {"protocol": "nochardev", "fdname": "c"}),
             "protocol 'nochardev' is invalid", "add_client of no device")
    check_eq(z.holds(w), 0, "add_client closes the descriptor it took")

    def add(args):
        return c.ok("add-fd", args, fds=[w])

    check_eq(add(None)["fdset-id"], 0, "first set")
    check_eq(add({"opaque": "one"})["fdset-id"], 1, "second set")
    three = add({"fdset-id": 3})
    check_eq(three["fdset-id"], 3, "set 3")
    check_eq(add(None)["fdset-id"], 2, "the gap")
    check_eq(add({"fdset-id": 3})["fdset-id"], 3, "into set 3")
    before = z.holds(w)
    check_eq(before, 5, "descriptors in sets")
    check_eq(c.error("add-fd", {"fdset-id": -1}, fds=[w]),
             "Parameter 'fdset-id' expects a non-negative value", "fdset-id -1")
    check_eq(z.holds(w), before, "the refused descriptor is closed")
    sets = c.ok("query-fdsets")
    check_eq([s["fdset-id"] for s in sets], [3, 2, 1, 0], "sets in descending order")
    check_eq(len(sets[0]["fds"]), 2, "set 3")
    check_eq(sets[2]["fds"][0].get("opaque"), "one", "opaque")
    check_eq(sets[0]["fds"][0]["fd"], three["fd"], "oldest first")

    fd0 = sets[3]["fds"][0]["fd"]
    check_eq(c.error("remove-fd", {"fdset-id": 0, "fd": fd0 + 1000}),
             "File descriptor named 'fdset-id:0, fd:%d' not found" % (fd0 + 1000),
             "remove-fd of a descriptor not in the set")
    check_eq(c.error("remove-fd", {"fdset-id": 9}), "File descriptor named 'fdset-id:9' not found",
             "remove-fd of no set")
    # Paused: marked removed but open until the machine runs.
    c.ok("remove-fd", {"fdset-id": 0, "fd": fd0})
    check_eq(z.holds(w), before, "removed while paused")
    c.ok("cont")
    c.event("RESUME")
    c.ok("remove-fd", {"fdset-id": 0, "fd": fd0})
    check_eq(z.holds(w), before - 1, "removed while running")
    check_eq([s["fdset-id"] for s in c.ok("query-fdsets")], [3, 2, 1], "set 0 went")
    c.ok("remove-fd", {"fdset-id": 3})
    check_eq(z.holds(w), before - 3, "the whole of set 3")
    os.close(r)
    os.close(w)
    c.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def add_fd_option(z, image):
    c = z.connect("z.sock")
    c.negotiate()
    sets = c.ok("query-fdsets")
    check_eq(len(sets), 1, "one set")
    check_eq(sets[0]["fdset-id"], 5, "the set of -add-fd")
    check_eq(sets[0]["fds"][0].get("opaque"), "from-the-shell", "its opaque text")
    # The set holds a duplicate; the inherited descriptor itself is closed.
    check_eq(z.holds(z.inherited), 1, "descriptors on the inherited pipe")
    c.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def read_until(stream, want, what):
    """Reads the program's output until it holds want."""
    got = b""
    deadline = time.monotonic() + TIMEOUT
    while want not in got:
        left = deadline - time.monotonic()
        check(left > 0, "%s: no %r in %r" % (what, want, got))
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            data = os.read(stream.fileno(), 65536)
            check(data, "%s: output ended with %r" % (what, got))
            got += data
    return got


BANNER = b"ZYVA 2.12.0 monitor - type 'help' for more information\r\n"
HELP_P = b"p|print /fmt expr -- print expression value (use $reg for CPU register access)\r\n"


def monitor_stdio(z, image):
    out = read_until(z.proc.stdout, b"(zyva) ", "-monitor stdio")
    check(out.startswith(BANNER), "banner: %r" % out)
    check_eq(out, BANNER + b"(zyva) ", "banner and prompt")
    z.proc.stdin.write(b"help p\n")
    z.proc.stdin.flush()
    out = read_until(z.proc.stdout, HELP_P + b"(zyva) ", "a command line")
    c = z.connect("z.sock")
    c.negotiate()
    c.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def serial_mon_stdio(z, image):
    # The board's serial port has the focus; ctrl-a c gives it to the
    # monitor, which shows what it held back.
    z.proc.stdin.write(b"\x01c")
    z.proc.stdin.flush()
    out = read_until(z.proc.stdout, b"(zyva) ", "-serial mon:stdio")
    check(BANNER in out, "banner: %r" % out)
    z.proc.stdin.write(b"\x01x")
    z.proc.stdin.flush()
    check_eq(z.wait(), 0, "exit status after ctrl-a x")


# ---- The human monitor ----

def od_lines(path, base, conv, width, physical, to_monitor):
    """The lines the monitor prints for the file's bytes at base, from
    od -A x -t CONV -w WIDTH: od's offsets and values, in the monitor's
    form."""
    out = subprocess.run(["od", "-A", "x", "-v", "-w%d" % width] + conv + [path],
                         capture_output=True, check=True).stdout.decode()
    lines = []
    for row in out.splitlines():
        offset = int(row[:6], 16)
        fields = row[6:]
        if not fields:
            continue
        addr = ("%016x:" if physical else "%08x:") % (base + offset)
        lines.append(addr + to_monitor(fields) + "\r\n")
    return "".join(lines)


def hex_fields(fields):
    return "".join(" 0x" + v for v in fields.split())


OD_ESCAPES = {"\\0": 0, "\\a": 7, "\\b": 8, "\\t": 9, "\\n": 10, "\\v": 11, "\\f": 12,
              "\\r": 13}


def char_fields(fields):
    """od -c's four-column fields as the monitor's quoted characters."""
    shown = ""
    for i in range(0, len(fields), 4):
        f = fields[i:i + 4].strip() or " "
        if f in OD_ESCAPES:
            b = OD_ESCAPES[f]
        elif len(f) == 3 and f.isdigit():
            b = int(f, 8)
        else:
            b = ord(f)
        named = {10: "\\n", 13: "\\r", 39: "\\'", 92: "\\\\"}
        if b in named:
            c = named[b]
        elif 32 <= b <= 126:
            c = chr(b)
        else:
            c = "\\x%02x" % b
        shown += " '" + c + "'"
    return shown


PATTERN_ADDR = 0x100000
PATTERN_LEN = 300


def human_dumps(z, image):
    """x and xp of a pattern loaded into RAM against od's view of the
    file, memsave and pmemsave against the file by cmp."""
    c = z.connect("z.sock")
    c.negotiate()
    pattern = z.path("pattern.bin")

    def hmp(line):
        return c.ok("human-monitor-command", {"command-line": line})

    cases = [
        ("xp /%dxb 0x%x" % (PATTERN_LEN, PATTERN_ADDR), ["-t", "x1"], 8, True, hex_fields),
        ("x /%dxb 0x%x" % (PATTERN_LEN, PATTERN_ADDR), ["-t", "x1"], 8, False, hex_fields),
        ("xp /%dxw 0x%x" % (PATTERN_LEN // 4, PATTERN_ADDR), ["-t", "x4"], 16, True, hex_fields),
        ("x /%dxh 0x%x" % (PATTERN_LEN // 2, PATTERN_ADDR), ["-t", "x2"], 16, False, hex_fields),
        ("xp /%dxg 0x%x" % (PATTERN_LEN // 8, PATTERN_ADDR), ["-t", "x8", "-N", "296"], 16,
         True, hex_fields),
        ("x /%dcb 0x%x" % (PATTERN_LEN, PATTERN_ADDR), ["-c"], 8, False, char_fields),
    ]
    for line, conv, width, physical, to_monitor in cases:
        check_eq(hmp(line), od_lines(pattern, PATTERN_ADDR, conv, width, physical, to_monitor),
                 line)
    for cmd in ("memsave", "pmemsave"):
        check_eq(hmp("%s 0x%x %d %s.bin" % (cmd, PATTERN_ADDR, PATTERN_LEN, cmd)), "", cmd)
        rc = subprocess.run(["cmp", pattern, z.path(cmd + ".bin")]).returncode
        check_eq(rc, 0, "cmp of the pattern with " + cmd)
    c.ok("quit")
    check_eq(z.wait(), 0, "exit status")


def pci_function(bus, dev, fn, desc, ids, lines, zdev_id):
    """One function of info pci: its heading, its lines and its id."""
    return ("  Bus %2d, device %3d, function %d:\r\n    %s: PCI device %s\r\n" %
            (bus, dev, fn, desc, ids) + "".join("      %s\r\n" % l for l in lines) +
            "      id \"%s\"\r\n" % zdev_id)


def bridge_lines(secondary, io, memory, bar0=None):
    """A bridge's bus numbers and windows (primary bus 0), and its BAR."""
    lines = ["BUS 0.", "secondary bus %d." % secondary, "subordinate bus %d." % secondary,
             "IO range [%s]" % io, "memory range [%s]" % memory,
             "prefetchable memory range [0x00000000, 0x000fffff]"]
    if bar0:
        lines.append("BAR0: 64 bit memory at %s." % bar0)
    return lines


def expected_pci(with_b2):
    """info pci on the board (with its USB, audio and IDE functions) and the bridge
    br, its windows, bus numbers and BAR and the LPC's I/O BAR programmed
    by human_session; with_b2:
    with the bridge b2 hot-plugged behind br."""
    unset_io = "0x0000, 0x0fff"
    unset_memory = "0x00000000, 0x000fffff"
    unset_bar = "0xffffffffffffffff [0x000000fe]"
    behind = ""
    if with_b2:
        behind = pci_function(1, 1, 0, "PCI bridge", "1b36:0001",
                              ["IRQ 0."] + bridge_lines(0, unset_io, unset_memory, unset_bar),
                              "b2")
    return (pci_function(0, 0, 0, "Host bridge", "10de:02a5", [], "") +
            pci_function(0, 1, 0, "ISA bridge", "10de:01b2", ["BAR0: I/O at 0x8000 [0x80ff]."],
                         "") +
            pci_function(0, 1, 1, "SMBus", "10de:01b4",
                         ["IRQ 0.", "BAR1: I/O at 0xffffffffffffffff [0x000e]."], "") +
            "".join(pci_function(0, dev, 0, "USB controller", "106b:003f",
                                 ["IRQ 0.", "BAR0: 32 bit memory at 0xffffffffffffffff "
                                  "[0x000000fe]."], "") for dev in (2, 3)) +
            pci_function(0, 4, 0, "PCI bridge", "1b36:0001",
                         ["IRQ 0."] + bridge_lines(1, "0x2000, 0x2fff", "0xe0100000, 0xe01fffff",
                                                   "0xe0000000 [0xe00000ff]"), "br") +
            behind +
            pci_function(0, 6, 0, "Audio controller", "10de:01b1",
                         ["IRQ 0.", "BAR0: I/O at 0xffffffffffffffff [0x00fe].",
                          "BAR1: I/O at 0xffffffffffffffff [0x007e].",
                          "BAR2: 32 bit memory at 0xffffffffffffffff [0x00000ffe]."], "") +
            pci_function(0, 9, 0, "IDE controller", "8086:7010",
                         ["BAR4: I/O at 0xffffffffffffffff [0x000e]."], "") +
            pci_function(0, 30, 0, "PCI bridge", "10de:01b7",
                         bridge_lines(0, unset_io, unset_memory), ""))


# What firmware would program, written through the configuration ports:
# (device, function, register, dword).
PCI_SETUP = [
    (4, 0, 0x18, 0x00010100),  # br: primary 0, secondary 1, subordinate 1
    (4, 0, 0x1C, 0x00002020),  # br: I/O window 0x2000-0x2fff
    (4, 0, 0x20, 0xE010E010),  # br: memory window 0xe0100000-0xe01fffff
    (4, 0, 0x10, 0xE0000000),  # br: BAR0
    (4, 0, 0x04, 0x00000007),  # br: I/O, memory, bus master
    (1, 0, 0x10, 0x00008001),  # LPC: I/O BAR0 at 0x8000
    (1, 0, 0x04, 0x00000007),
]


def od_tail(image, offset, count):
    """od -A x -t x4 of count words at the image's offset, as the monitor's
    lines of the flash at 4 GiB - size + offset."""
    out = subprocess.run(["od", "-A", "x", "-t", "x4", "-v", "-j", str(offset), "-N",
                          str(4 * count), image], capture_output=True, check=True).stdout
    return out.decode().splitlines()


def human_session(z, image):
    """A user's session on -monitor unix:...: every line also through
    human-monitor-command of a machine-protocol client, with the same
    text where the machine's state is the same."""
    h = Human(z.connect("m.sock").sock)
    h.banner()
    c = z.connect("z.sock")
    c.negotiate()

    def both(line, want=None):
        got = h.run(line)
        check_eq(c.ok("human-monitor-command", {"command-line": line}), got,
                 "human-monitor-command " + line)
        if want is not None:
            check_eq(got, want, line)
        return got

    both("info status", "VM status: paused (prelaunch)\r\n")
    check_eq(h.run("cont"), "", "cont")
    c.event("RESUME")
    check_eq(h.run("info status"), "VM status: running\r\n", "info status")
    check_eq(h.run("stop"), "", "stop")
    c.event("STOP")
    both("info status", "VM status: paused\r\n")

    regs = both("info registers")
    for name in ("EAX=", "EBX=", "ECX=", "EDX=", "ESI=", "EDI=", "EBP=", "ESP=", "EIP=", "EFL=",
                 "ES =", "CS =", "SS =", "DS =", "FS =", "GS =", "FCW=", "FSW=", "FPR0="):
        check(name in regs, "%s in info registers: %r" % (name, regs))
    eip = int(re.search(r"EIP=([0-9a-f]{8})", regs).group(1), 16)
    cs_base = int(re.search(r"CS =[0-9a-f]{4} ([0-9a-f]{8})", regs).group(1), 16)
    pc = both("p $pc")
    check(re.fullmatch(r"0x[0-9a-f]+\r\n", pc), "p $pc: %r" % pc)
    check_eq(int(pc, 16) & 0xFFFFFFFF, (cs_base + eip) & 0xFFFFFFFF, "p $pc is CS base + EIP")

    size = os.path.getsize(image)
    words = od_tail(image, size - 16, 4)
    vals = " ".join("0x" + v for v in words[0].split()[1:])
    both("x /4xw 0xfffffff0", "fffffff0: " + vals + "\r\n")
    lines = od_tail(image, size - 32, 8)
    want = "".join("%016x: " % (0x100000000 - size + int(l.split()[0], 16)) +
                   " ".join("0x" + v for v in l.split()[1:]) + "\r\n" for l in lines[:2])
    both("xp /8xw 0xffffffe0", want)
    counter = both("xp /2xb 0x1000")
    check(re.fullmatch(r"0000000000001000: 0x[0-9a-f]{2} 0x[0-9a-f]{2}\r\n", counter),
          "xp /2xb 0x1000: %r" % counter)

    for dev, fn, reg, val in PCI_SETUP:
        addr = 0x80000000 | (dev << 11) | (fn << 8) | reg
        check_eq(h.run("o /w 0xcf8 0x%x" % addr), "", "o to 0xcf8")
        check_eq(h.run("o /w 0xcfc 0x%x" % val), "", "o to 0xcfc")
    check_eq(h.run("i /w 0xcfc"), "portl[0x0cfc] = 0x000007\r\n", "i of the LPC's command")
    both("info pci", expected_pci(False))
    both("gpa2hva 0xe0000000", "Memory at address 0xe0000000is not RAM\r\n")
    mtree = both("info mtree")
    check(mtree.startswith("address-space: memory\r\n"), "info mtree: %r" % mtree[:80])
    check("): pc.ram\r\n" in mtree, "pc.ram in info mtree")
    ztree = both("info ztree")
    check(ztree.startswith("bus: main-system-bus\r\n  type System\r\n"), "info ztree")
    check('dev: pci-bridge, id "br"\r\n' in ztree, "the bridge in info ztree")
    helptext = both("help")
    check("\r\ninfo [subcommand] -- show various information about the system state\r\n"
          in helptext, "help")
    both("help info")
    check_eq(h.run("info"), both("help info"), "info alone")

    # Hot plug through the bridge's standard hot-plug controller, which
    # serves device numbers 1 to 31.
    check_eq(h.run("device_add pci-bridge,id=b1,chassis_nr=2,bus=br"),
             "Unsupported PCI slot 0 for standard hotplug controller. Valid slots are between 1 "
             "and 31.\r\n", "device_add at slot 0")
    check_eq(h.run("device_add pci-bridge,id=b2,chassis_nr=2,bus=br,addr=1"), "",
             "device_add through the bridge")
    both("info pci", expected_pci(True))
    check_eq(h.run("device_add pci-bridge,id=b3,chassis_nr=3,bus=pci.0"),
             "Bus 'pci.0' does not support hotplugging\r\n", "device_add on pci.0")
    check_eq(h.run("device_del b3"), "Device 'b3' not found\r\n", "device_del b3")

    check_eq(h.run("cont"), "", "cont")
    c.event("RESUME")
    check_eq(h.run("system_reset"), "", "system_reset")
    c.event("RESET")
    # Console 0 is the graphics processor's.
    both("screendump a.ppm", "")
    with open(z.path("a.ppm"), "rb") as f:
        check(f.read(3) == b"P6\n", "screendump writes a PPM")
    h.run("quit", prompt=False)
    check_eq(z.wait(), 0, "exit status")


def network(z, image):
    """Network back-ends added and removed by a management client and the
    human monitor; the queries and refusals of both."""
    h = Human(z.connect("m.sock").sock)
    h.banner()
    c = z.connect("z.sock")
    c.negotiate()
    for i in range(2):
        check_eq(c.ok("netdev_add", {"type": "hubport", "id": "h1", "hubid": 3}), {},
                 "netdev_add h1 (%d)" % i)
        # Newest hub first; the port of -net nic has no NIC on this board yet.
        check_eq(h.run("info network"), "hub 3\r\n \\ h1\r\nhub 0\r\n \\ hub0port0\r\n",
                 "info network with h1")
        check_eq(c.error("netdev_add", {"type": "hubport", "id": "h1", "hubid": 3}),
                 "Duplicate ID 'h1' for netdev", "a second h1")
        check_eq(c.ok("netdev_del", {"id": "h1"}), {}, "netdev_del h1 (%d)" % i)
    check_eq(h.run("netdev_add hubport,id=h2,hubid=4"), "", "human netdev_add")
    check_eq(h.run("netdev_del h2"), "", "human netdev_del")
    check_eq(h.run("netdev_del h2"), "Device 'h2' not found\r\n", "h2 again")
    check_eq(c.error("netdev_del", {"id": "hub0port0"}), "Device 'hub0port0' is not a netdev",
             "netdev_del of a -net client")
    check_eq(c.error("netdev_add", {"type": "user", "id": "u", "smb": "/tmp"}),
             "SMB shares are not supported in this build", "netdev_add user")
    check_eq(c.ok("query-rx-filter"), [], "query-rx-filter")
    check_eq(c.error("query-rx-filter", {"name": "hub0port0"}),
             "net client(hub0port0) isn't a NIC", "query-rx-filter of a port")
    rsp = c.cmd("set_link", {"name": "nope", "up": False})
    check_eq(rsp.get("error", {}).get("class"), "DeviceNotFound", "set_link nope")
    check_eq(c.ok("set_link", {"name": "hub0port0", "up": False}), {}, "set_link hub0port0")


SCENARIOS = {
    "session": (session, ["-zmp", "unix:z.sock,server=on,wait=off"]),
    "negotiation": (negotiation, ["-zmp", "unix:z.sock,server=on,wait=off"]),
    "requests": (requests, ["-zmp", "unix:z.sock,server=on,wait=off"]),
    "out-of-band": (out_of_band, ["-trace", "enable=monitor_zmp_cmd_in_band", "-D", "trace.txt", "-chardev", "socket,id=oob,path=oob.sock,server=on,wait=off",
                                  "-mon", "chardev=oob,mode=control,x-oob=on"]),
    "reconnect": (reconnect, ["-trace", "enable=monitor_zmp_cmd_in_band", "-D", "trace.txt", "-zmp", "unix:z.sock,server=on,wait=off",
                              "-chardev", "socket,id=oob,path=oob.sock,server=on,wait=off",
                              "-mon", "chardev=oob,mode=control,x-oob=on",
                              "-chardev", "socket,id=oob2,path=oob2.sock,server=on,wait=off",
                              "-mon", "chardev=oob2,mode=control,x-oob=on"]),
    "events": (events, ["-zmp", "unix:z.sock,server=on,wait=off",
                        "-zmp", "unix:z2.sock,server=on,wait=off"]),
    "pretty": (pretty, ["-zmp-pretty", "unix:z.sock,server=on,wait=off"]),
    "tcp": (tcp, None),
    "descriptors": (descriptors, ["-zmp", "unix:z.sock,server=on,wait=off"]),
    "add-fd": (add_fd_option, None),
    "monitor-stdio": (monitor_stdio, ["-monitor", "stdio",
                                      "-zmp", "unix:z.sock,server=on,wait=off"]),
    "serial-mon-stdio": (serial_mon_stdio, ["-serial", "mon:stdio"]),
    "human-session": (human_session, ["-monitor", "unix:m.sock,server=on,wait=off",
                                      "-zmp", "unix:z.sock,server=on,wait=off",
                                      "-device", "pci-bridge,id=br,chassis_nr=1,bus=pci.0"]),
    "human-dumps": (human_dumps, None),
    "network": (network, ["-monitor", "unix:m.sock,server=on,wait=off",
                          "-zmp", "unix:z.sock,server=on,wait=off", "-net", "nic,model=nvnet"]),
}


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in SCENARIOS:
        print("usage: zmp-client.py ZYVA IMAGE DIR SCENARIO (%s)" % ", ".join(SCENARIOS))
        return 2
    binary, image, workdir, name = sys.argv[1:]
    run, args = SCENARIOS[name]
    pass_fds = ()
    inherited = None
    port = None
    if name == "tcp":
        port = free_port()
        args = ["-zmp", "tcp:127.0.0.1:%d,server=on,wait=off" % port]
    if name == "human-dumps":
        pattern = os.path.join(workdir, "pattern.bin")
        with open(pattern, "wb") as f:
            f.write(bytes((i * 131 + 7) & 0xFF for i in range(PATTERN_LEN)))
        args = ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (pattern, PATTERN_ADDR),
                "-zmp", "unix:z.sock,server=on,wait=off"]
    if name == "add-fd":
        # The program inherits the write end under the same number.
        inherited, w = os.pipe()
        pass_fds = (w,)
        args = ["-add-fd", "fd=%d,set=5,opaque=from-the-shell" % w,
                "-zmp", "unix:z.sock,server=on,wait=off"]
    z = Zyva(binary, image, workdir, args, pass_fds, stdio=name.endswith("stdio"))
    if pass_fds:
        os.close(pass_fds[0])
    # Our read end names the inherited pipe.
    z.inherited = inherited
    z.port = port
    try:
        run(z, image)
    except Fail as e:
        z.finish()
        print("FAIL: %s\nprogram stderr: %s" % (e, z.stderr()))
        return 1
    except (OSError, KeyError, TypeError, ValueError) as e:
        z.finish()
        print("FAIL: %s: %s\nprogram stderr: %s" % (type(e).__name__, e, z.stderr()))
        return 1
    finally:
        z.finish()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
