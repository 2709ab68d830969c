#!/usr/bin/env python3
"""Live migration between two instances of the program, end to end.

    migrate-test.py ZYVA READER DIR SCENARIO [IMAGE]

starts ZYVA (the "none" machine: device state only) as a source and as a
destination in DIR and drives both over the machine protocol as a
management client would.  READER is zyvm-reader.py, which lists a stream
file's records.  Scenarios: "exec", "gzip", "tcp", "unix", "fd" (the
transports), "fd_numbers" (-incoming fd: texts), "shared_image" (a
destination started beside its running source on one image file),
"defer", "paused"
(a stopped source, -S), "refusals", "bad_stream", "cancel_switchover",
"cancel_race", "tls", "event_count" (the events of many migrations
counted beside busy query-migrate traffic), "busy_connect" (socket
migrations while many query-migrate requests wait at the source).  The "xbox_" scenarios run
the Xbox machine on IMAGE, the dirty-RAM flash image, whose rounds print on the debug console
(NAME.txt): "xbox_" + a transport above, "xbox_xbzrle", "xbox_compress",
"xbox_multifd", "xbox_auto_converge", "xbox_quit" (quit and SIGTERM
while the migration thread runs), and "xbox_postcopy_tcp" and
"xbox_postcopy_exec" (postcopy over tcp, and over socat with the return
path on the command's pipes), "xbox_postcopy_unused" (advised, never
started), "xbox_postcopy_source_dies" (the destination's end when the
source dies in postcopy) and "xbox_postcopy_events" (the source's events
of five postcopy runs counted beside busy query-migrate traffic); these
need userfaultfd.  Prints "PASS" and exits 0, or
"FAIL: <what>" and exits 1.  Every wait is bounded.
"""

import importlib.util
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "zmp_client", os.path.join(HERE, "..", "monitor", "zmp-client.py"))
zc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(zc)
Fail, check, check_eq, TIMEOUT = zc.Fail, zc.check, zc.check_eq, zc.TIMEOUT

ENDED = ("completed", "failed", "cancelled")


class Program:
    """One instance with a machine-protocol monitor on NAME.sock; its
    output goes to NAME.err."""

    def __init__(self, zyva, d, name, args=(), fd3=None, connect=True, image=None):
        self.d = d
        self.err_path = os.path.join(d, name + ".err")
        sock = name + ".sock"
        machine = ["-machine", "none"]
        if image:
            # The guest's rounds go to NAME.txt.
            machine = ["-machine", "xbox", "-bios", image, "-debugcon", "file:%s.txt" % name]
        argv = [zyva] + machine + ["-nodefaults", "-display", "none",
                                   "-zmp", "unix:%s,server=on,wait=off" % sock] + list(args)
        with open(self.err_path, "wb") as err:
            if fd3 is None:
                self.p = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=err,
                                          stderr=err)
            else:
                self.p = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=err,
                                          stderr=err, pass_fds=(3,),
                                          preexec_fn=lambda: os.dup2(fd3, 3))
        self.c = None
        # The caller never gets a program whose start failed: it ends here.
        try:
            if not connect:
                # A program expected to end at start-up.
                return
            deadline = time.monotonic() + TIMEOUT
            path = os.path.join(d, sock)
            while self.c is None:
                if self.p.poll() is not None:
                    return
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(path)
                    self.c = zc.Client(s)
                except OSError:
                    s.close()
                    check(time.monotonic() < deadline, "no monitor at " + path)
                    time.sleep(0.02)
            self.c.negotiate()
        except BaseException:
            self.p.kill()
            self.p.wait()
            raise

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def status(self):
        return self.c.ok("query-status")["status"]

    def wait_status(self, want):
        deadline = time.monotonic() + TIMEOUT
        while True:
            got = self.status()
            if got == want:
                return
            check(time.monotonic() < deadline, "run state %s, want %s" % (got, want))
            time.sleep(0.02)

    def events_on(self):
        self.c.ok("migrate-set-capabilities",
                  {"capabilities": [{"capability": "events", "state": True}]})

    def migration_events(self, until=ENDED):
        """The MIGRATION statuses up to and including the first in until."""
        out = []
        while not out or out[-1] not in until:
            out.append(self.c.event("MIGRATION")["data"]["status"])
        return out

    def wait_migration(self):
        """query-migrate once the outgoing migration has ended."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            info = self.c.ok("query-migrate")
            if info.get("status") in ENDED:
                return info
            check(time.monotonic() < deadline, "migration did not end: %r" % info)
            time.sleep(0.02)

    def exit_status(self):
        try:
            return self.p.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise Fail("the program did not end: " + self.stderr())

    def quit(self):
        if self.p.poll() is None and self.c:
            try:
                self.c.send("quit")
            except OSError:
                pass
        try:
            self.p.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        if self.c:
            self.c.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_unix(path):
    deadline = time.monotonic() + TIMEOUT
    while not os.path.exists(path):
        check(time.monotonic() < deadline, "no socket " + path)
        time.sleep(0.02)


def sections(reader, path):
    r = subprocess.run([sys.executable, reader, path], capture_output=True, text=True,
                       timeout=TIMEOUT)
    check(r.returncode == 0, "reader: %s%s" % (r.stdout, r.stderr))
    return [line.split()[2] for line in r.stdout.splitlines() if line.startswith("FULL ")]


def reader_false_footer(zyva, reader, d):
    """A section whose payload holds its own footer's bytes followed by a
    0 (the end byte's value): the reader tries the next footer instead of
    taking the rest for a second end."""
    sid = struct.pack(">I", 0)
    payload = b"\x00\xb6\xc4\x7e" + sid + b"\x00" * 8
    desc = b'{"devices": [{"name": "timer"}]}'
    stream = (b"ZYVM" + struct.pack(">I", 3) + b"\x04" + sid + b"\x05timer" +
              struct.pack(">II", 0, 2) + payload + b"\x7e" + sid + b"\x00" +
              b"\x06" + struct.pack(">I", len(desc)) + desc)
    path = os.path.join(d, "false-footer.zyvm")
    with open(path, "wb") as f:
        f.write(stream)
    check_eq(sections(reader, path), ["timer"], "sections")


def migrate_ok(src, uri):
    """Migrates src to uri with events on: setup, active, completed, and
    the source ends in postmigrate."""
    src.events_on()
    src.c.ok("migrate", {"uri": uri})
    check_eq(src.migration_events(), ["setup", "active", "completed"], "source events")
    check_eq(src.wait_migration()["status"], "completed", "query-migrate")
    # The thread's finish step sets it after the completed event.
    src.wait_status("postmigrate")


def received(dst, want="running"):
    """The destination loaded the stream and runs (or stays as want)."""
    dst.wait_status(want)
    check("load of migration failed" not in dst.stderr(), dst.stderr())


def through_file(zyva, reader, d, out_cmd, in_cmd, stream):
    src = Program(zyva, d, "src")
    try:
        migrate_ok(src, "exec:" + out_cmd)
    finally:
        src.quit()
    if reader and stream:
        names = sections(reader, os.path.join(d, stream))
        check("globalstate" in names, "FULL sections %r" % names)
    dst = Program(zyva, d, "dst", ["-incoming", "exec:" + in_cmd])
    try:
        received(dst)
    finally:
        dst.quit()


def exec_(zyva, reader, d):
    through_file(zyva, reader, d, "cat > st.zyvm", "cat st.zyvm", "st.zyvm")


def gzip_(zyva, reader, d):
    through_file(zyva, reader, d, "gzip -c > st.gz", "gunzip -c st.gz", None)
    with open(os.path.join(d, "st.gz"), "rb") as f:
        check_eq(f.read(2), b"\x1f\x8b", "gzip magic")


def tcp(zyva, reader, d):
    port = free_port()
    dst = Program(zyva, d, "dst", ["-incoming", "tcp:127.0.0.1:%d" % port])
    src = Program(zyva, d, "src")
    try:
        # The listener exists once the main loop answers.
        check_eq(dst.status(), "inmigrate", "destination before")
        migrate_ok(src, "tcp:127.0.0.1:%d" % port)
        received(dst)
        # The listener took one client and closed.
        try:
            socket.create_connection(("127.0.0.1", port), 2).close()
            raise Fail("a second client was accepted")
        except ConnectionRefusedError:
            pass
    finally:
        src.quit()
        dst.quit()


def unix(zyva, reader, d):
    dst = Program(zyva, d, "dst", ["-incoming", "unix:d.sock"])
    src = Program(zyva, d, "src")
    try:
        wait_unix(os.path.join(d, "d.sock"))
        migrate_ok(src, "unix:" + os.path.join(d, "d.sock"))
        received(dst)
    finally:
        src.quit()
        dst.quit()


def fd(zyva, reader, d):
    a, b = socket.socketpair()
    dst = Program(zyva, d, "dst", ["-incoming", "fd:3"], fd3=b.fileno())
    b.close()
    src = Program(zyva, d, "src")
    try:
        check_eq(src.c.error("migrate", {"uri": "fd:nope"}),
                 "File descriptor named 'nope' has not been found", "unknown name")
        check_eq(src.c.ok("query-migrate")["status"], "failed", "after the unknown name")
        src.c.ok("getfd", {"fdname": "mig"}, fds=[a.fileno()])
        a.close()
        migrate_ok(src, "fd:mig")
        received(dst)
    finally:
        src.quit()
        dst.quit()


def fd_numbers(zyva, reader, d):
    src = Program(zyva, d, "src")
    try:
        migrate_ok(src, "exec:cat > st.zyvm")
    finally:
        src.quit()
    # Good numbers: the stream arrives on descriptor 3.
    for text in ("3", "0x3", "03"):
        f = os.open(os.path.join(d, "st.zyvm"), os.O_RDONLY)
        dst = Program(zyva, d, "dst", ["-incoming", "fd:" + text], fd3=f)
        os.close(f)
        try:
            check(dst.c is not None, "fd:%s: %s" % (text, dst.stderr()))
            received(dst)
        finally:
            dst.quit()
    for text in ("abc", "", "3x", "-1", " 3", "0x"):
        dst = Program(zyva, d, "bad", ["-incoming", "fd:" + text], connect=False)
        check_eq(dst.exit_status(), 1, "fd:%r exit status" % text)
        want = "-incoming fd:%s: Parameter 'fd' expects a file descriptor number\n" % text
        check(dst.stderr().endswith(want), "fd:%r: %r" % (text, dst.stderr()))
    # A number that names no open descriptor is refused at once.
    for text, n in (("200", 200), ("0xc8", 200)):
        dst = Program(zyva, d, "closed", ["-incoming", "fd:" + text], connect=False)
        check_eq(dst.exit_status(), 1, "fd:%r exit status" % text)
        want = "-incoming fd:%s: File descriptor %d is not open: Bad file descriptor\n" % (text, n)
        check(dst.stderr().endswith(want), "fd:%r: %r" % (text, dst.stderr()))
    # Descriptor 3 closed at start is by then one the program opened for
    # itself: refused, on the command line and from the monitor.
    own = "File descriptor 3 was not handed to the program at start (or was taken already)"
    dst = Program(zyva, d, "own", ["-incoming", "fd:3"], connect=False)
    check_eq(dst.exit_status(), 1, "fd:3 closed at start: exit status")
    check(dst.stderr().endswith("-incoming fd:3: %s\n" % own), "fd:3: %r" % dst.stderr())
    dst = Program(zyva, d, "own-defer", ["-incoming", "defer"])
    try:
        check_eq(dst.c.error("migrate-incoming", {"uri": "fd:3"}), own, "migrate-incoming fd:3")
    finally:
        dst.quit()


def shared_image(zyva, reader, d):
    """The usual order on one image file: the source runs, the destination
    starts and the migration hands the image's lock over."""
    with open(os.path.join(d, "disk.raw"), "wb") as f:
        f.truncate(1 << 20)
    drive = ["-drive", "if=none,id=d0,file=disk.raw,format=raw"]
    port = free_port()
    src = Program(zyva, d, "src", drive)
    dst = Program(zyva, d, "dst", drive + ["-incoming", "tcp:127.0.0.1:%d" % port])
    try:
        check(dst.c is not None, "destination beside a running source: %s" % dst.stderr())
        migrate_ok(src, "tcp:127.0.0.1:%d" % port)
        received(dst)
        probe = Program(zyva, d, "probe", drive, connect=False)
        check_eq(probe.exit_status(), 1, "a third user of the image")
        check("Could not open 'disk.raw'" in probe.stderr(), probe.stderr())
        # The source gave the lock up: with the destination gone the image
        # is free while the source still runs.
        dst.quit()
        probe = Program(zyva, d, "probe2", drive)
        check(probe.c is not None, "the image after the destination: %s" % probe.stderr())
        probe.quit()
    finally:
        src.quit()
        dst.quit()


def defer(zyva, reader, d):
    port = free_port()
    dst = Program(zyva, d, "dst", ["-incoming", "defer"])
    src = Program(zyva, d, "src")
    try:
        check_eq(src.c.error("migrate-incoming", {"uri": "tcp:127.0.0.1:%d" % port}),
                 "For use with '-incoming defer'", "without defer")
        check_eq(dst.c.error("migrate-incoming", {"uri": "defer"}),
                 "Incoming migration already deferred", "a second defer")
        # The start event comes with events off.
        dst.c.events.clear()
        check_eq(dst.c.error("migrate-incoming", {"uri": "bogus:x"}),
                 "unknown migration protocol: bogus:x", "unknown protocol")
        check_eq(dst.c.event("MIGRATION")["data"]["status"], "setup", "incoming start event")
        dst.c.ok("migrate-incoming", {"uri": "tcp:127.0.0.1:%d" % port})
        check_eq(dst.c.event("MIGRATION")["data"]["status"], "setup", "incoming start event")
        check_eq(dst.c.error("migrate-incoming", {"uri": "tcp:127.0.0.1:%d" % free_port()}),
                 "The incoming migration has already been started", "a second start")
        migrate_ok(src, "tcp:127.0.0.1:%d" % port)
        received(dst)
    finally:
        src.quit()
        dst.quit()


def paused(zyva, reader, d):
    # A stopped source leaves the destination paused, without -S.
    src = Program(zyva, d, "src")
    try:
        src.c.ok("stop")
        migrate_ok(src, "exec:cat > st.zyvm")
    finally:
        src.quit()
    dst = Program(zyva, d, "dst", ["-incoming", "exec:cat st.zyvm"])
    try:
        received(dst, "paused")
    finally:
        dst.quit()
    # A running source's destination under -S stays paused too.
    src = Program(zyva, d, "src")
    try:
        migrate_ok(src, "exec:cat > st2.zyvm")
    finally:
        src.quit()
    dst = Program(zyva, d, "dst", ["-S", "-incoming", "exec:cat st2.zyvm"])
    try:
        received(dst, "paused")
        dst.c.ok("cont")
        check_eq(dst.status(), "running", "after cont")
    finally:
        dst.quit()


def refusals(zyva, reader, d):
    src = Program(zyva, d, "src")
    dst = Program(zyva, d, "dst", ["-incoming", "defer"])
    try:
        c = src.c
        caps = c.ok("query-migrate-capabilities")
        check_eq(len(caps), 13, "capabilities listed")
        check("block" not in [x["capability"] for x in caps], "block listed")
        check_eq(c.error("migrate-start-postcopy"),
                 "Enable postcopy with migrate_set_capability before the start of migration",
                 "postcopy before migrate")
        check_eq(c.error("migrate", {"uri": "tcp:127.0.0.1:4444", "blk": True}),
                 "ZYVA compiled without old-style (blk/-b, inc/-i) block migration", "blk")
        check_eq(c.error("migrate", {"uri": "bogus:x"}),
                 "Parameter 'uri' expects a valid migration protocol", "unknown scheme")
        check_eq(c.ok("query-migrate")["status"], "failed", "after the unknown scheme")
        check_eq(c.error("migrate", {"uri": "tcp:nohostport"}),
                 "error parsing address 'nohostport'", "bad tcp address")

        # Nothing listening: the connect fails the migration.
        c.ok("migrate", {"uri": "tcp:127.0.0.1:%d" % free_port()})
        info = src.wait_migration()
        check_eq(info["status"], "failed", "refused connect")
        check_eq(info.get("error-desc"), "Failed to connect socket", "error-desc")
        check_eq(src.status(), "running", "the source runs on")

        # While one migration waits before switch-over.
        src.events_on()
        c.ok("migrate-set-capabilities", {"capabilities": [
            {"capability": "pause-before-switchover", "state": True}]})
        c.ok("migrate", {"uri": "exec:cat > /dev/null"})
        check_eq(src.migration_events(("pre-switchover",)), ["setup", "active", "pre-switchover"],
                 "events to the pause")
        check_eq(c.error("migrate", {"uri": "exec:cat > /dev/null"}),
                 "There's a migration process in progress", "a second migrate")
        check_eq(c.error("migrate-set-capabilities",
                         {"capabilities": [{"capability": "xbzrle", "state": True}]}),
                 "There's a migration process in progress", "capabilities while active")
        check_eq(c.error("migrate-continue", {"state": "active"}),
                 "Migration not in expected state: pre-switchover", "continue from active")
        c.ok("migrate-continue", {"state": "pre-switchover"})
        check_eq(src.migration_events(), ["device", "completed"], "after continue")
        src.wait_status("postmigrate")

        check_eq(dst.c.error("migrate", {"uri": "exec:cat > /dev/null"}),
                 "Guest is waiting for an incoming migration", "migrate while incoming")
    finally:
        src.quit()
        dst.quit()

    # Command-line refusals end the program with status 1.
    for uri, want in (("bogus:x", "-incoming bogus:x: unknown migration protocol: bogus:x\n"),
                      ("tcp:nohostport",
                       "-incoming tcp:nohostport: error parsing address 'nohostport'\n")):
        p = Program(zyva, d, "bad", ["-incoming", uri], connect=False)
        check_eq(p.exit_status(), 1, uri)
        check(p.stderr().endswith(want), "%s: %r" % (uri, p.stderr()))


def bad_stream(zyva, reader, d):
    with open(os.path.join(d, "junk"), "wb") as f:
        f.write(b"not a stream at all")
    p = Program(zyva, d, "dst", ["-incoming", "exec:cat junk"], connect=False)
    check_eq(p.exit_status(), 1, "junk stream")
    err = p.stderr()
    check("Not a migration stream" in err and
          err.endswith("load of migration failed: Invalid argument\n"), err)


    # A source that sends no configuration record.
    src = Program(zyva, d, "src", ["-global", "migration.send-configuration=off"])
    try:
        migrate_ok(src, "exec:cat > st.zyvm")
    finally:
        src.quit()
    p = Program(zyva, d, "dst", ["-incoming", "exec:cat st.zyvm"], connect=False)
    check_eq(p.exit_status(), 1, "no configuration")
    err = p.stderr()
    check("Configuration section missing" in err and
          err.endswith("load of migration failed: Invalid argument\n"), err)


def cancel_switchover(zyva, reader, d):
    src = Program(zyva, d, "src")
    try:
        src.events_on()
        src.c.ok("migrate-set-capabilities", {"capabilities": [
            {"capability": "pause-before-switchover", "state": True}]})
        src.c.ok("migrate", {"uri": "exec:cat > st.zyvm"})
        src.migration_events(("pre-switchover",))
        check_eq(src.status(), "finish-migrate", "stopped in the pause")
        src.c.ok("migrate_cancel")
        check_eq(src.migration_events(), ["cancelling", "cancelled"], "cancel events")
        check_eq(src.wait_migration()["status"], "cancelled", "query-migrate")
        check_eq(src.status(), "running", "the guest runs again")
        check("Unknown ending state" not in src.stderr(), src.stderr())
        # A cancel with nothing running does nothing.
        src.c.ok("migrate_cancel")
        check_eq(src.c.ok("query-migrate")["status"], "cancelled", "a late cancel")
        # The next migration works, and a continue left over from the
        # cancel does not skip its pause.
        src.c.ok("migrate", {"uri": "exec:cat > st.zyvm"})
        check_eq(src.migration_events(("pre-switchover",)), ["setup", "active", "pre-switchover"],
                 "second migration")
        src.c.ok("migrate-continue", {"state": "pre-switchover"})
        check_eq(src.migration_events(), ["device", "completed"], "second completion")
    finally:
        src.quit()


def cancel_race(zyva, reader, d):
    src = Program(zyva, d, "src")
    try:
        src.events_on()
        ends = set()
        for i in range(50):
            src.c.send("migrate", {"uri": "exec:cat > /dev/null"})
            src.c.send("migrate_cancel")
            check("return" in src.c.reply(), "migrate %d" % i)
            check("return" in src.c.reply(), "cancel %d" % i)
            seen = src.migration_events(("completed", "cancelled"))
            end = seen[-1]
            ends.add(end)
            check(seen.count("completed") + seen.count("cancelled") == 1, "run %d: %r" % (i, seen))
            check_eq(src.wait_migration()["status"], end, "query-migrate %d" % i)
            if end == "completed":
                src.wait_status("postmigrate")
                src.c.ok("cont")
            else:
                # The clean-up has run: nothing more arrives for this run.
                check(src.c.quiet(0.05), "events after cancelled")
            src.wait_status("running")
        check("Unknown ending state" not in src.stderr(), src.stderr())
    finally:
        src.quit()


def xbox_cancel_silent(zyva, d, image):
    """A command that never reads nor writes: the thread blocks on its
    stream, and a cancel still ends the migration and the guest runs on.
    The commands write their process ids, so that none outlives the test."""
    src = Program(zyva, d, "src", image=image)
    pids = os.path.join(d, "silent.pids")
    try:
        wait_rounds(d, "src", 2, src)
        for caps in ([], ["return-path"]):
            set_caps(src, *caps)
            src.c.ok("migrate", {"uri": "exec:echo $$ >> '%s'; exec sleep 1000" % pids})
            # The guest's RAM is more than any socket buffer: the send blocks.
            deadline = time.monotonic() + TIMEOUT
            while src.c.ok("query-migrate").get("ram", {}).get("transferred", 0) == 0:
                check(time.monotonic() < deadline, "nothing sent")
                time.sleep(0.02)
            src.c.ok("migrate_cancel")
            check_eq(src.wait_migration()["status"], "cancelled", "after the cancel %r" % caps)
            src.wait_status("running")
        quits_cleanly(src)
    finally:
        src.quit()
        end_commands(pids)


def end_commands(pid_file):
    """Ends the processes whose ids pid_file lists, and checks within a
    bound that none is left."""
    try:
        with open(pid_file) as f:
            listed = [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return
    for pid in listed:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    def alive(pid):
        # A zombie waits for its parent, which is gone or the program.
        try:
            with open("/proc/%d/stat" % pid) as f:
                return not f.read().rsplit(") ", 1)[-1].startswith("Z")
        except FileNotFoundError:
            return False

    deadline = time.monotonic() + TIMEOUT
    while True:
        left = [pid for pid in listed if alive(pid)]
        if not left:
            return
        check(time.monotonic() < deadline, "commands left running: %r" % left)
        time.sleep(0.05)


def tls(zyva, reader, d):
    src = Program(zyva, d, "src")
    try:
        src.c.ok("migrate-set-parameters", {"tls-creds": "nope"})
        src.c.ok("migrate", {"uri": "exec:cat > /dev/null"})
        info = src.wait_migration()
        check_eq(info["status"], "failed", "without credentials")
        check_eq(info.get("error-desc"), "No TLS credentials with id 'nope'", "error-desc")
        check_eq(src.status(), "running", "the source runs on")
    finally:
        src.quit()
    # An accepted connection without credentials is reported and not
    # taken.
    port = free_port()
    dst = Program(zyva, d, "dst", ["-incoming", "defer"])
    try:
        dst.c.ok("migrate-set-parameters", {"tls-creds": "nope"})
        dst.c.ok("migrate-incoming", {"uri": "tcp:127.0.0.1:%d" % port})
        socket.create_connection(("127.0.0.1", port), TIMEOUT).close()
        deadline = time.monotonic() + TIMEOUT
        while "No TLS credentials with id 'nope'" not in dst.stderr():
            check(time.monotonic() < deadline, "no report: %r" % dst.stderr())
            time.sleep(0.02)
        check_eq(dst.status(), "inmigrate", "still waiting")
    finally:
        dst.quit()



# ---- The Xbox with the dirty-RAM guest ----

MIB = 1 << 20
GUEST_RAM = 64 * MIB
# The guest stamps this much of its RAM each round.
DIRTIED = 48 * MIB
ROUND = re.compile(r"^round (\d+) bad (\d+)$")


def console(d, name):
    path = os.path.join(d, name + ".txt")
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def xbox_rounds(text):
    """The complete "round N bad M" lines of text as (N, M)."""
    out = []
    for line in text.split("\n")[:-1]:
        m = ROUND.match(line)
        check(m is not None, "console line %r" % line)
        out.append((int(m.group(1)), int(m.group(2))))
    return out


def wait_rounds(d, name, n, proc=None):
    deadline = time.monotonic() + TIMEOUT
    while True:
        got = xbox_rounds(console(d, name))
        if len(got) >= n:
            return got
        if proc is not None:
            check(proc.p.poll() is None, "%s ended: %s" % (name, proc.stderr()))
        check(time.monotonic() < deadline, "%s.txt stays short: %r" % (name, got))
        time.sleep(0.02)


def check_continues(d):
    """The source's console and then the destination's hold one unbroken
    series of rounds from 0, none with bad pages, at least two of them
    printed by the destination: its guest went on from the source's RAM
    and registers."""
    src_text = console(d, "src")
    n_src = len(xbox_rounds(src_text))
    deadline = time.monotonic() + TIMEOUT
    while True:
        every = xbox_rounds(src_text + console(d, "dst"))
        if len(every) >= n_src + 2:
            break
        check(time.monotonic() < deadline, "the destination's rounds stay short: %r" %
              console(d, "dst")[-200:])
        time.sleep(0.02)
    check_eq([n for n, _ in every], list(range(len(every))), "rounds in order")
    check_eq([r for r in every if r[1]], [], "rounds with bad pages")


def pmem_equal(src, dst, d):
    for p in (src, dst):
        p.c.ok("pmemsave", {"val": 0, "size": GUEST_RAM, "filename": p.err_path + ".mem"})
    r = subprocess.run(["cmp", src.err_path + ".mem", dst.err_path + ".mem"],
                       capture_output=True, text=True, timeout=TIMEOUT)
    check(r.returncode == 0, "guest RAM differs: %s%s" % (r.stdout, r.stderr))
    for p in (src, dst):
        os.unlink(p.err_path + ".mem")


def migrate_compressed(p):
    caps = p.c.ok("query-migrate-capabilities")
    return any(c["capability"] == "compress" and c["state"] for c in caps)


def xbox_migrate(src, uri, watch=None, bandwidth=1 << 30):
    """The issue's client: events on, 1 GiB/s, a downtime limit of 10 ms
    that the guest's 48 MiB of dirty RAM keeps from converging, raised to
    2000 ms once dirty-sync-count reaches 3.  watch(info) sees each
    query-migrate while active and may steer.  Checks the events, the
    RAM transferred and the source's run state; returns the last
    query-migrate."""
    wait_rounds(src.d, "src", 2, src)
    src.events_on()
    src.c.ok("migrate-set-parameters", {"max-bandwidth": bandwidth, "downtime-limit": 10})
    src.c.ok("migrate", {"uri": uri})
    deadline = time.monotonic() + 4 * TIMEOUT
    raised = False
    while True:
        info = src.c.ok("query-migrate")
        if info.get("status") in ENDED:
            break
        if watch:
            raised = watch(info) or raised
        elif not raised and info.get("ram", {}).get("dirty-sync-count", 0) >= 3:
            src.c.ok("migrate-set-parameters", {"downtime-limit": 2000})
            raised = True
        check(time.monotonic() < deadline, "migration did not end: %r" % info)
        time.sleep(0.01)
    # Not checked that the limit was raised: a host that sends the 64 MiB
    # within the first 100 ms window completes before anything is measured
    # (the threshold stays 0 and the pass ends with nothing pending).
    check_eq(info["status"], "completed", "query-migrate: %r" % info)
    check_eq(src.migration_events(), ["setup", "active", "completed"], "source events")
    # Compressed pages take fewer bytes than they hold.
    sent = "normal-bytes" if migrate_compressed(src) else "transferred"
    check(info["ram"][sent] > DIRTIED, "ram %s %r" % (sent, info["ram"]))
    src.wait_status("postmigrate")
    return info


def xbox_received(src, dst, d):
    """The destination (-S) holds the source's RAM, then runs the guest on."""
    dst.wait_status("paused")
    check("load of migration failed" not in dst.stderr(), dst.stderr())
    pmem_equal(src, dst, d)
    dst.c.ok("cont")
    check_continues(d)


def quits_cleanly(p):
    p.c.send("quit")
    check_eq(p.exit_status(), 0, "exit status: %s" % p.stderr())
    check("Sanitizer" not in p.stderr(), p.stderr())


def xbox_live(zyva, d, image, incoming, uri, src_args=(), dst_args=(), watch=None,
              fd3=None, before=None, bandwidth=1 << 30, after=None):
    dst = Program(zyva, d, "dst", ["-S", "-incoming", incoming] + list(dst_args), fd3=fd3,
                  image=image)
    src = Program(zyva, d, "src", src_args, image=image)
    try:
        if fd3 is not None:
            os.close(fd3)
        if before:
            before(src, dst)
        info = xbox_migrate(src, uri, watch, bandwidth)
        xbox_received(src, dst, d)
        if after:
            after(src, dst)
        for p in (src, dst):
            quits_cleanly(p)
        return src, dst, info
    finally:
        src.quit()
        dst.quit()


def xbox_tcp(zyva, d, image):
    port = free_port()
    xbox_live(zyva, d, image, "tcp:127.0.0.1:%d" % port, "tcp:127.0.0.1:%d" % port)


def xbox_unix(zyva, d, image):
    path = os.path.join(d, "d.sock")
    xbox_live(zyva, d, image, "unix:" + path, "unix:" + path,
              before=lambda src, dst: wait_unix(path))


def xbox_fd(zyva, d, image):
    a, b = socket.socketpair()

    def give(src, dst):
        src.c.ok("getfd", {"fdname": "mig"}, fds=[a.fileno()])
        a.close()
    xbox_live(zyva, d, image, "fd:3", "fd:mig", fd3=os.dup(b.fileno()), before=give)
    b.close()


def xbox_defer(zyva, d, image):
    port = free_port()

    def start(src, dst):
        dst.c.ok("migrate-incoming", {"uri": "tcp:127.0.0.1:%d" % port})
    xbox_live(zyva, d, image, "defer", "tcp:127.0.0.1:%d" % port, before=start)


def xbox_through_file(zyva, d, image, out_cmd, in_cmd):
    src = Program(zyva, d, "src", image=image)
    try:
        xbox_migrate(src, "exec:" + out_cmd)
        dst = Program(zyva, d, "dst", ["-S", "-incoming", "exec:" + in_cmd], image=image)
        try:
            xbox_received(src, dst, d)
            for p in (src, dst):
                quits_cleanly(p)
        finally:
            dst.quit()
    finally:
        src.quit()


def xbox_exec(zyva, d, image):
    xbox_through_file(zyva, d, image, "cat > st.zyvm", "cat st.zyvm")


def xbox_gzip(zyva, d, image):
    xbox_through_file(zyva, d, image, "gzip -c > st.gz", "gunzip -c st.gz")
    with open(os.path.join(d, "st.gz"), "rb") as f:
        check_eq(f.read(2), b"\x1f\x8b", "gzip magic")


def set_caps(p, *caps):
    p.c.ok("migrate-set-capabilities",
           {"capabilities": [{"capability": c, "state": True} for c in caps]})


def xbox_xbzrle(zyva, d, image):
    def caps(src, dst):
        set_caps(src, "xbzrle")
        src.c.ok("migrate-set-parameters", {"xbzrle-cache-size": 64 * MIB})
    src_of = [None]
    stopped = []

    def before(src, dst):
        src_of[0] = src
        caps(src, dst)

    def watch(info):
        ram = info.get("ram", {})
        if ram.get("dirty-sync-count", 0) < 3:
            return False
        src_of[0].c.ok("migrate-set-parameters", {"downtime-limit": 2000})
        # Deltas are so few bytes that the threshold, measured in the
        # stream's bytes, stays below the guest's dirty rate: once deltas
        # went out the guest is stopped so that the rounds converge.
        if info.get("xbzrle-cache", {}).get("pages", 0) > 0 and not stopped:
            src_of[0].c.ok("stop")
            stopped.append(True)
        return True
    # At 64 MiB/s the first pass outlasts a measuring window and the
    # guest's rounds dirty every page again: later passes send deltas.
    port = free_port()
    _, _, info = xbox_live(zyva, d, image, "tcp:127.0.0.1:%d" % port, "tcp:127.0.0.1:%d" % port,
                           watch=watch, before=before, bandwidth=64 * MIB)
    x = info.get("xbzrle-cache")
    check(x is not None, "no xbzrle-cache: %r" % info)
    check_eq(x["cache-size"], 64 * MIB, "cache-size")
    check(x["pages"] > 0 and x["bytes"] > 0, "xbzrle pages %r" % x)
    check(0 <= x["cache-miss-rate"] <= 1, "miss rate %r" % x)


def thread_names(p):
    names = []
    task = "/proc/%d/task" % p.p.pid
    for t in os.listdir(task):
        try:
            with open(os.path.join(task, t, "comm")) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def xbox_compress(zyva, d, image):
    names = ["-name", "debug-threads=on"]

    def caps(src, dst):
        for p in (src, dst):
            set_caps(p, "compress")
            p.c.ok("migrate-set-parameters", {"compress-threads": 2, "decompress-threads": 2})
    seen = {}

    def watch(info):
        # Each side's threads are sampled while it works on the stream: the
        # destination starts its workers when the stream arrives.
        if info.get("status") == "active":
            if "compress" not in seen.get("src", ()):
                seen["src"] = thread_names(src_of[0])
            if "decompress" not in seen.get("dst", ()):
                seen["dst"] = thread_names(dst_of[0])
        if ("decompress" in seen.get("dst", ()) and "stopped" not in seen and
                info.get("ram", {}).get("dirty-sync-count", 0) >= 3):
            # The stream's bytes, which the threshold is measured in, are
            # few for pages that compress this well: the guest is stopped
            # so that the rounds converge.
            src_of[0].c.ok("migrate-set-parameters", {"downtime-limit": 2000})
            src_of[0].c.ok("stop")
            seen["stopped"] = True
        return "stopped" in seen
    src_of, dst_of = [None], [None]

    def before(src, dst):
        src_of[0], dst_of[0] = src, dst
        caps(src, dst)
    _, _, info = xbox_live(zyva, d, image, "tcp:127.0.0.1:%d" % (port := free_port()),
                           "tcp:127.0.0.1:%d" % port, names, names, watch, before=before)
    check_eq(seen["src"].count("compress"), 2, "source threads %r" % seen["src"])
    check(seen["dst"].count("decompress") >= 1, "destination threads %r" % seen["dst"])
    check(info["ram"]["transferred"] < info["ram"]["normal-bytes"], "ram %r" % info["ram"])


def xbox_multifd(zyva, d, image):
    names = ["-name", "debug-threads=on"]
    src_of = [None]
    seen = []

    def before(src, dst):
        src_of[0] = src
        for p in (src, dst):
            set_caps(p, "x-multifd")
            p.c.ok("migrate-set-parameters", {"x-multifd-channels": 2})

    def watch(info):
        src = src_of[0]
        if not seen and info.get("status") == "active":
            seen.extend(n for n in thread_names(src) if n.startswith("multifd"))
        if seen and info.get("ram", {}).get("dirty-sync-count", 0) >= 3:
            src.c.ok("migrate-set-parameters", {"downtime-limit": 2000})
            return True
        return False
    def gone(src, dst):
        # The clean-up joins the channels' threads after the completion.
        deadline = time.monotonic() + TIMEOUT
        while any(n.startswith("multifd") for n in thread_names(src)):
            check(time.monotonic() < deadline, "multifd threads left: %r" % thread_names(src))
            time.sleep(0.02)
    port = free_port()
    xbox_live(zyva, d, image, "tcp:127.0.0.1:%d" % port, "tcp:127.0.0.1:%d" % port,
              names, names, watch, before=before, after=gone)
    check(len(seen) >= 2, "multifd threads while active: %r" % seen)


def xbox_auto_converge(zyva, d, image):
    src_of = [None]
    seen = []

    def before(src, dst):
        src_of[0] = src
        set_caps(src, "auto-converge")

    def watch(info):
        src = src_of[0]
        if not seen:
            # 32 MiB/s cannot keep up with the guest: the throttle starts.
            # A pass over the 48 MiB it dirties takes 1.5 s, and the
            # throttle moves every second pass.
            src.c.ok("migrate-set-parameters", {"max-bandwidth": 32 * MIB,
                                                "cpu-throttle-initial": 20,
                                                "cpu-throttle-increment": 10})
            seen.append(0)
        pct = info.get("cpu-throttle-percentage", 0)
        if pct and pct != seen[-1]:
            seen.append(pct)
        if 30 in seen:
            src.c.ok("migrate-set-parameters", {"max-bandwidth": 1 << 30, "downtime-limit": 2000})
            return True
        return False
    def unthrottled(src, dst):
        # The throttle ends with the migration thread, just after the status
        # has turned completed: a query in between still sees it.
        deadline = time.monotonic() + TIMEOUT
        while True:
            info = src.c.ok("query-migrate")
            check_eq(info["status"], "completed", "query-migrate: %r" % info)
            if "cpu-throttle-percentage" not in info:
                return
            check(time.monotonic() < deadline, "still throttled: %r" % info)
            time.sleep(0.01)
    xbox_live(zyva, d, image, "tcp:127.0.0.1:%d" % (port := free_port()),
              "tcp:127.0.0.1:%d" % port, watch=watch, before=before, after=unthrottled)
    check_eq(seen[:3], [0, 20, 30], "cpu-throttle-percentage")

def remaining_events(c):
    """The events kept and those that arrive until the program closes the
    connection."""
    out = list(c.events)
    c.events.clear()
    while True:
        try:
            value = c.recv()
        except (Fail, OSError):
            return out
        if "event" in value:
            out.append(value)


def xbox_quit(zyva, d, image):
    """The monitor's quit, then SIGTERM, while the thread sends rounds that
    cannot converge: the program cancels the migration, joins its thread
    and exits 0."""
    for how in ("quit", "sigterm"):
        port = free_port()
        dst = Program(zyva, d, "dst", ["-incoming", "tcp:127.0.0.1:%d" % port], image=image)
        src = Program(zyva, d, "src", image=image)
        try:
            wait_rounds(d, "src", 1, src)
            src.events_on()
            # The first pass alone takes seconds at this rate.
            src.c.ok("migrate-set-parameters", {"max-bandwidth": 8 * MIB})
            src.c.ok("migrate", {"uri": "tcp:127.0.0.1:%d" % port})
            deadline = time.monotonic() + TIMEOUT
            while True:
                info = src.c.ok("query-migrate")
                check_eq(info.get("status") in ("setup", "active"), True, "%s: %r" % (how, info))
                if info.get("ram", {}).get("transferred", 0) > MIB:
                    break
                check(time.monotonic() < deadline, "%s: nothing sent: %r" % (how, info))
                time.sleep(0.01)
            if how == "quit":
                src.c.send("quit")
            else:
                src.p.send_signal(signal.SIGTERM)
            check_eq(src.exit_status(), 0, "%s: exit status: %s" % (how, src.stderr()))
            check("Sanitizer" not in src.stderr() and "Assertion" not in src.stderr(),
                  "%s: %s" % (how, src.stderr()))
            # The exit cancelled the migration and cleaned it up before the
            # monitor closed.
            seen = [ev["data"]["status"] for ev in remaining_events(src.c)
                    if ev.get("event") == "MIGRATION"]
            check_eq(seen[-2:], ["cancelling", "cancelled"], "%s: events %r" % (how, seen))
        finally:
            src.quit()
            dst.quit()


def wait_query(p, pred, what):
    """query-migrate once pred holds for it (bounded)."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        info = p.c.ok("query-migrate")
        if pred(info):
            return info
        check(time.monotonic() < deadline, "%s: %r" % (what, info))
        time.sleep(0.01)


def wait_threads(p, want):
    deadline = time.monotonic() + TIMEOUT
    while not set(want) <= set(thread_names(p)):
        check(time.monotonic() < deadline, "threads %r, want %r" % (thread_names(p), want))
        time.sleep(0.01)


def resident_mappings(p):
    """The resident bytes of each of the process's mappings, by start
    address."""
    rss, start = {}, None
    with open("/proc/%d/smaps" % p.p.pid) as f:
        for line in f:
            field = line.split()
            if field[0] == "Rss:":
                rss[start] = int(field[1]) << 10
            elif not field[0].endswith(":"):
                start = field[0].split("-")[0]
    if not rss:
        raise Fail("no Rss in smaps")
    return rss


def given_back(before, after):
    """The bytes that the mappings of before left resident have given back
    by after.  Only falls count: a sanitizer's shadow grows with every page
    the sender reads, whatever the guest's RAM returns."""
    return sum(max(0, rss - after[start]) for start, rss in before.items() if start in after)


def xbox_postcopy_run(zyva, d, image, via_socat, paused):
    """Both ends with postcopy-ram, the source at 8 MiB/s: migrate, then
    migrate-start-postcopy once pages flow.  The source then sends at
    256 KiB/s until the destination has asked for pages and its threads
    were seen, so that most of the RAM is still missing there for minutes
    whatever the machine's speed.  paused: the destination runs under -S;
    its RAM is read while pages are missing, and compared with the
    source's at the end.  Otherwise its guest runs on in postcopy,
    faulting pages in, and the source has release-ram: its resident
    memory falls as the pages leave."""
    names = ["-name", "debug-threads=on"]
    port = free_port()
    dst = Program(zyva, d, "dst", (["-S"] if paused else []) +
                  ["-incoming", "tcp:127.0.0.1:%d" % port] + names, image=image)
    src = Program(zyva, d, "src", names, image=image)
    try:
        for p in (src, dst):
            set_caps(p, "postcopy-ram")
        if not paused:
            set_caps(src, "release-ram")
        wait_rounds(d, "src", 2, src)
        src.events_on()
        src.c.ok("migrate-set-parameters", {"max-bandwidth": 8 * MIB})
        if via_socat:
            # The return path comes back on the command's output.
            uri = "exec:socat STDIO TCP:127.0.0.1:%d" % port
        else:
            uri = "tcp:127.0.0.1:%d" % port
        src.c.ok("migrate", {"uri": uri})
        wait_query(src, lambda i: i.get("ram", {}).get("transferred", 0) > MIB, "nothing sent")
        src.c.ok("migrate-set-parameters", {"max-bandwidth": 256 * 1024})
        resident_before = resident_mappings(src)
        src.c.ok("migrate-start-postcopy")
        check_eq(src.migration_events(("postcopy-active",) + ENDED),
                 ["setup", "active", "postcopy-active"], "source events to postcopy")
        dst.wait_status("paused" if paused else "running")
        wait_threads(src, ["return path"])
        wait_threads(dst, ["postcopy/listen", "postcopy/fault"])
        if paused:
            # The last 64 KiB are sent last: reading them asks for them.
            part = dst.err_path + ".part"
            dst.c.ok("pmemsave", {"val": GUEST_RAM - 64 * 1024, "size": 64 * 1024,
                                  "filename": part})
            os.unlink(part)
        info = wait_query(src, lambda i: i.get("ram", {}).get("postcopy-requests", 0) > 0 or
                          i.get("status") in ENDED, "no page requested")
        check_eq(info["status"], "postcopy-active", "while pages are asked for")
        src.c.ok("migrate-set-parameters", {"max-bandwidth": 1 << 30})
        check_eq(src.migration_events(), ["completed"], "source events after postcopy")
        info = src.wait_migration()
        check_eq(info["status"], "completed", "query-migrate: %r" % info)
        check(info["ram"]["postcopy-requests"] > 0, "ram %r" % info["ram"])
        src.wait_status("postmigrate")
        check("load of migration failed" not in dst.stderr(), dst.stderr())
        if not paused:
            # Nearly all of the guest's 64 MiB went back to the host.
            back = given_back(resident_before, resident_mappings(src))
            check(back > 32 * MIB, "resident memory given back: %d KiB" % (back >> 10))
        # The destination's threads end with the stream.
        deadline = time.monotonic() + TIMEOUT
        while {"postcopy/listen", "postcopy/fault"} & set(thread_names(dst)):
            check(time.monotonic() < deadline, "threads left: %r" % thread_names(dst))
            time.sleep(0.01)
        if paused:
            check_eq(dst.status(), "paused", "destination after postcopy")
            pmem_equal(src, dst, d)
            dst.c.ok("cont")
        check_continues(d)
        for p in (src, dst):
            quits_cleanly(p)
    finally:
        src.quit()
        dst.quit()


def xbox_postcopy_unused(zyva, d, image):
    """Postcopy advised but never started: the migration completes in
    precopy and the destination gives its page service back."""
    def before(src, dst):
        for p in (src, dst):
            set_caps(p, "postcopy-ram")
    port = free_port()
    xbox_live(zyva, d, image, "tcp:127.0.0.1:%d" % port, "tcp:127.0.0.1:%d" % port,
              before=before)


def xbox_postcopy_source_dies(zyva, d, image):
    """The source dies once the destination runs in postcopy: the guest
    there cannot go on without the missing pages, and the destination ends
    with status 1 after its report, never by a signal, every time."""
    for run in range(4):
        port = free_port()
        dst = Program(zyva, d, "dst%d" % run, ["-incoming", "tcp:127.0.0.1:%d" % port],
                      image=image)
        src = Program(zyva, d, "src%d" % run, image=image)
        try:
            for p in (src, dst):
                set_caps(p, "postcopy-ram")
            src.events_on()
            src.c.ok("migrate-set-parameters", {"max-bandwidth": 8 * MIB})
            src.c.ok("migrate", {"uri": "tcp:127.0.0.1:%d" % port})
            wait_query(src, lambda i: i.get("ram", {}).get("transferred", 0) > MIB,
                       "nothing sent")
            src.c.ok("migrate-set-parameters", {"max-bandwidth": 256 * 1024})
            src.c.ok("migrate-start-postcopy")
            check_eq(src.migration_events(("postcopy-active",) + ENDED),
                     ["setup", "active", "postcopy-active"], "source events to postcopy")
            dst.wait_status("running")
            src.p.kill()
            src.p.wait()
            status = dst.exit_status()
            check_eq(status, 1, "run %d: destination's exit status; %s" % (run, dst.stderr()))
            check("loadvm failed" in dst.stderr(), "run %d: %s" % (run, dst.stderr()))
        finally:
            src.quit()
            dst.quit()


def poll_migration(p, done, statuses, depth=4):
    """query-migrate, depth requests in flight at a time so that replies
    keep the connection busy while the migration thread raises its events,
    until done(info) holds for a reply (bounded).  Appends every reply's
    status to statuses; the events that arrive among the replies stay in
    p.c.events.  The last reply."""
    deadline = time.monotonic() + TIMEOUT
    inflight = 0
    last = None
    while True:
        finished = last is not None and done(last)
        if finished and inflight == 0:
            return last
        if not finished:
            check(time.monotonic() < deadline, "migration stays at %r" % last)
            while inflight < depth:
                p.c.send("query-migrate")
                inflight += 1
        rsp = p.c.reply()
        inflight -= 1
        check("return" in rsp, "query-migrate failed: %r" % rsp)
        last = rsp["return"]
        statuses.append(last.get("status"))


def check_statuses(events, statuses, what):
    """Every status query-migrate answered is one an event announced, in
    the events' order."""
    seen = [s for i, s in enumerate(statuses) if i == 0 or s != statuses[i - 1]]
    it = iter(events)
    check(all(s in it for s in seen),
          "%s: query-migrate passed %r, the events were %r" % (what, seen, events))


def taken_events(p):
    """The MIGRATION statuses kept by the client, in arrival order."""
    out = [e["data"]["status"] for e in p.c.events if e["event"] == "MIGRATION"]
    p.c.events = [e for e in p.c.events if e["event"] != "MIGRATION"]
    return out


def event_count(zyva, reader, d):
    """Many migrations in a row with events on while query-migrate keeps
    the connection busy: each sends setup, active and completed exactly
    once and in order, and query-migrate passes only through those."""
    src = Program(zyva, d, "src")
    try:
        src.events_on()
        for run in range(200):
            src.c.ok("migrate", {"uri": "exec:cat > /dev/null"})
            statuses = []
            info = poll_migration(src, lambda i: i.get("status") in ENDED, statuses)
            check_eq(info["status"], "completed", "run %d: query-migrate" % run)
            # Events still on their way after the last reply are read on.
            events = taken_events(src)
            while not events or events[-1] not in ENDED:
                events.append(src.c.event("MIGRATION")["data"]["status"])
            check_eq(events, ["setup", "active", "completed"], "run %d: events" % run)
            check_statuses(events, statuses, "run %d" % run)
            src.wait_status("postmigrate")
            # A late or repeated event of this run would open the next
            # run's list.
            src.c.ok("cont")
    finally:
        src.quit()


def busy_connect(zyva, reader, d):
    """Migrations over tcp and unix sockets while query-migrate keeps the
    source's monitor busy, with many requests queued: the connection made
    for each is taken up at once and the migration completes, never held
    in setup by the polling client."""
    for run in range(6):
        if run % 2:
            path = os.path.join(d, "d%d.sock" % run)
            incoming, uri = "unix:" + path, "unix:" + path
        else:
            port = free_port()
            incoming = uri = "tcp:127.0.0.1:%d" % port
        dst = Program(zyva, d, "dst%d" % run, ["-incoming", incoming])
        src = Program(zyva, d, "src%d" % run)
        try:
            # The listener exists once the main loop answers.
            check_eq(dst.status(), "inmigrate", "run %d: destination before" % run)
            src.events_on()
            src.c.ok("migrate", {"uri": uri})
            statuses = []
            info = poll_migration(src, lambda i: i.get("status") in ENDED, statuses, depth=64)
            check_eq(info["status"], "completed", "run %d (%s): query-migrate" % (run, uri))
            events = taken_events(src)
            while not events or events[-1] not in ENDED:
                events.append(src.c.event("MIGRATION")["data"]["status"])
            check_eq(events, ["setup", "active", "completed"], "run %d: events" % run)
            check_statuses(events, statuses, "run %d" % run)
            received(dst)
        finally:
            src.quit()
            dst.quit()


def xbox_postcopy_events(zyva, d, image):
    """Postcopy over tcp five times, query-migrate keeping the source's
    connection busy all along: the source announces setup, active,
    postcopy-active and completed, each once, and query-migrate passes
    only through those."""
    for run in range(5):
        port = free_port()
        dst = Program(zyva, d, "dst%d" % run, ["-incoming", "tcp:127.0.0.1:%d" % port],
                      image=image)
        src = Program(zyva, d, "src%d" % run, image=image)
        try:
            for p in (src, dst):
                set_caps(p, "postcopy-ram")
            wait_rounds(d, "src%d" % run, 2, src)
            src.events_on()
            src.c.ok("migrate-set-parameters", {"max-bandwidth": 8 * MIB})
            src.c.ok("migrate", {"uri": "tcp:127.0.0.1:%d" % port})
            statuses = []
            poll_migration(src, lambda i: i.get("ram", {}).get("transferred", 0) > MIB or
                           i.get("status") in ENDED, statuses)
            src.c.ok("migrate-set-parameters", {"max-bandwidth": 256 * 1024})
            src.c.ok("migrate-start-postcopy")
            info = poll_migration(src, lambda i: i.get("status") != "active", statuses)
            check_eq(info["status"], "postcopy-active", "run %d: after the switch" % run)
            src.c.ok("migrate-set-parameters", {"max-bandwidth": 1 << 30})
            info = poll_migration(src, lambda i: i.get("status") in ENDED, statuses)
            check_eq(info["status"], "completed", "run %d: query-migrate" % run)
            events = taken_events(src)
            while not events or events[-1] not in ENDED:
                events.append(src.c.event("MIGRATION")["data"]["status"])
            check_eq(events, ["setup", "active", "postcopy-active", "completed"],
                     "run %d: source events" % run)
            check_statuses(events, statuses, "run %d" % run)
            dst.wait_status("running")
            check("load of migration failed" not in dst.stderr(), dst.stderr())
        finally:
            src.quit()
            dst.quit()


def xbox_postcopy(via_socat):
    def run(zyva, d, image):
        for paused in (True, False):
            for name in ("src.txt", "dst.txt"):
                if os.path.exists(os.path.join(d, name)):
                    os.unlink(os.path.join(d, name))
            try:
                xbox_postcopy_run(zyva, d, image, via_socat, paused)
            except Fail as e:
                raise Fail("%s: %s" % ("-S" if paused else "running", e))
    return run


SCENARIOS = {
    "exec": exec_, "gzip": gzip_, "tcp": tcp, "unix": unix, "fd": fd,
    "fd_numbers": fd_numbers, "shared_image": shared_image, "defer": defer, "paused": paused, "refusals": refusals,
    "bad_stream": bad_stream, "reader_false_footer": reader_false_footer,
    "cancel_switchover": cancel_switchover,
    "cancel_race": cancel_race, "tls": tls, "event_count": event_count,
    "busy_connect": busy_connect,
}

XBOX_SCENARIOS = {
    "xbox_tcp": xbox_tcp, "xbox_unix": xbox_unix, "xbox_fd": xbox_fd, "xbox_defer": xbox_defer,
    "xbox_exec": xbox_exec, "xbox_gzip": xbox_gzip, "xbox_xbzrle": xbox_xbzrle,
    "xbox_compress": xbox_compress, "xbox_multifd": xbox_multifd,
    "xbox_auto_converge": xbox_auto_converge, "xbox_quit": xbox_quit,
    "xbox_cancel_silent": xbox_cancel_silent,
    "xbox_postcopy_tcp": xbox_postcopy(False), "xbox_postcopy_exec": xbox_postcopy(True),
    "xbox_postcopy_unused": xbox_postcopy_unused,
    "xbox_postcopy_source_dies": xbox_postcopy_source_dies,
    "xbox_postcopy_events": xbox_postcopy_events,
}


def main():
    zyva, reader, d, scenario = sys.argv[1:5]
    try:
        if scenario in XBOX_SCENARIOS:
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
