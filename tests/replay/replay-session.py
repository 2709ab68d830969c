#!/usr/bin/env python3
"""Record and replay through the program, end to end.

    replay-session.py ZYVA TOOLS IMAGE DIR SCENARIO [XBOX]

records a run of the ISA-only PC on IMAGE (pc-replay) in DIR while feeding
it bytes on COM1's socket and "sendkey" lines on the monitor at random
moments, replays the log without any client and compares what the guest
printed on COM2 and how the program ended.  TOOLS holds blk-tool.
Scenarios:
  auto_both, shift7_both    both kinds of input, -icount shift=auto / 7;
  keys, serial              one kind of input alone;
  stop_cont                 a stop and a cont on the monitor mid-run;
  stopped_input             a COM1 byte while the machine is stopped: it
                            is found in the log;
  audio_none, audio_wav     with the PC speaker's audio on the back end
                            ZYVA_AUDIO_DRV names (the WAVE files of record
                            and replay are compared too);
  cut_half                  a replay of the log cut in half stops paused
                            after "replay file is over" (or, where the cut
                            leaves a character write without its event,
                            ends with status 1 and its message);
  snapshot                  rrsnapshot=start with a zcow2 disk on the
                            empty machine: the snapshot is made while
                            recording (and found in the image, with the
                            replay state) and loaded for replay, a missing
                            one is refused; then the same on the PC with
                            its input (refused while guest RAM cannot be
                            saved);
  net_filter                frames into a socket back-end behind
                            filter-replay objects are logged as network
                            events and handed on from the log in the
                            replay, without the peer (captures compared);
                            frames from the guest's side pass unlogged;
  net_plain                 without record/replay the filter passes both
                            directions;
  refusals                  command lines and logs that end with status 1
                            and their message;
  mismatch                  logs whose next event nothing in the run takes
                            (the PC's log with its speaker replayed on q35
                            without one, the log of the Xbox on XBOX, the
                            image of the disk replay test, replayed on the
                            PC, hand-made logs that begin with an audio, a
                            read-all, a key at a checkpoint never reached,
                            an interrupt, their end): status 1 and "the log
                            does not match this run", at the log's
                            instruction, naming the event;
  signal_end                a recording ended by SIGTERM logs its shutdown
                            where the main loop took it: the replay ends
                            there by itself, with status 0 and what the
                            recording printed;
  idle_stops                a replay of a log that waits for what never
                            comes answers many stops and conts, then ends
                            with that message;
  mutated:N                 N randomly mutated logs: each ends with status
                            1 and a message, as the guest ends, or still
                            answers the machine protocol; never by a
                            signal.  ZYVA_REPLAY_SEED sets the seed of
                            the mutations; a log that fails is kept in
                            the temporary directory and its path printed.
Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.  Every wait is
bounded.
"""

import importlib.util
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "block_session", os.path.join(HERE, "..", "block", "block-session.py"))
bs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bs)
Fail, check = bs.Fail, bs.check

# A whole run, record or replay, even on a loaded machine under the
# sanitizers.
RUN_TIMEOUT = 240.0
# The guest's exit through isa-debug-exit with value 0x10.
GUEST_STATUS = 0x21
MISSING_WRITE = "Missing character write event in the replay log"
# How long a mutated log's replay is watched before it must answer "quit".
MUTATED_WAIT = 10.0
HEADER = b"\x00\xe0\x20\x07" + bytes(8)
EVENT_INSTRUCTIONS = 0
EVENT_END = 29
EVENT_CLOCK = 18
EVENT_CLOCK_RT = 19
CLOCKS = 2
EVENT_CHECKPOINT = 20
CHECKPOINTS = 9
# The checkpoint before the timers of the virtual real-time clock run.
CHECKPOINT_CLOCK_RT = 26
# The checkpoint of a suspend request the main loop takes.
CHECKPOINT_SUSPEND = 3
# The Xbox disk guest's exit through isa-debug-exit with value 0x21.
XBOX_STATUS = 0x43
# The COM1 byte of stopped_input, one the random input never sends.
STOPPED_BYTE = 0x7f


def clock_rt(ns):
    """A logged reading of the virtual real-time clock."""
    return bytes([EVENT_CLOCK_RT]) + ns.to_bytes(8, "big", signed=True)


def machine(zyva, image, icount, extra=()):
    return [zyva, "-machine", "isapc", "-bios", image, "-nodefaults", "-display", "none",
            "-icount", icount, "-device", "isa-debug-exit"] + list(extra)


def wait_socket(path, p, what):
    deadline = time.time() + bs.TIMEOUT
    while True:
        check(p.poll() is None, "the program ended before its %s socket" % what)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            s.setblocking(False)
            return s
        except OSError:
            s.close()
            check(time.time() < deadline, "no %s socket" % what)
            time.sleep(0.02)


def drain(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass


def stderr_of(d, name):
    with open(os.path.join(d, name), "rb") as f:
        return f.read().decode(errors="replace")


def thread_stacks(pid):
    """What each thread of a program that hangs is doing, from gdb if it is
    there and may attach; "" otherwise."""
    gdb = shutil.which("gdb")
    if not gdb:
        return ""
    try:
        r = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 16"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    lines = [l for l in r.stdout.decode(errors="replace").splitlines()
             if l.startswith(("Thread ", "#"))]
    return "\nits threads:\n" + "\n".join(lines)[-12000:] if lines else ""


def wait_exit(p, seconds, what):
    try:
        return p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        stacks = thread_stacks(p.pid)
        p.kill()
        p.wait()
        raise Fail("%s did not end in time%s" % (what, stacks))


def wait_echoed(d, counts):
    """Waits until the guest printed a line for each byte sent to COM1 and
    for the three scan code bytes (make, then 0xf0 and the code) of each
    key, or printed no new input line for two seconds."""
    want = counts["byte"] + 3 * counts["key"]
    deadline = time.time() + bs.TIMEOUT
    seen, since = -1, time.time()
    while time.time() < deadline:
        with open(os.path.join(d, "rec.txt"), "rb") as f:
            lines = sum(1 for l in f if l[:2] in (b"S ", b"K "))
        if lines >= want:
            return
        if lines != seen:
            seen, since = lines, time.time()
        elif time.time() - since > 2.0:
            return
        time.sleep(0.05)


def record(zyva, image, d, icount, keys, serial, stop_cont=False, extra=(), env=None,
           before=None, traffic=None, stopped_input=False):
    """Records until the guest has had its input; returns the status.
    before(mon) runs once the monitor answers, traffic(sent) before each
    input; stopped_input sends STOPPED_BYTE while the machine is stopped
    (instead of stop_cont's pause)."""
    for name in ("in.sock", "m.sock", "rec.txt"):
        if os.path.exists(os.path.join(d, name)):
            os.unlink(os.path.join(d, name))
    argv = machine(zyva, image, icount + ",rr=record,rrfile=r.log", [
        "-chardev", "socket,id=in,path=in.sock,server=on,wait=off",
        "-serial", "chardev:in", "-serial", "file:rec.txt",
        "-monitor", "unix:m.sock,server=on,wait=off"] + list(extra))
    with open(os.path.join(d, "rec.err"), "wb") as err:
        p = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        try:
            com1 = wait_socket(os.path.join(d, "in.sock"), p, "COM1")
            mon = wait_socket(os.path.join(d, "m.sock"), p, "monitor")
        except Fail:
            # A refusal at start-up.
            if p.poll() is not None:
                return p.returncode
            raise
        if before:
            before(mon)
        rng = random.Random()
        kinds = [k for k, on in (("key", keys), ("byte", serial)) if on]
        sent = 0
        counts = {"key": 0, "byte": 0}
        stopped = False
        deadline = time.time() + RUN_TIMEOUT
        # Input until the guest has seen enough of it and ends.
        while p.poll() is None:
            check(time.time() < deadline, "the recording did not end in time")
            time.sleep(rng.uniform(0.0, 0.03))
            drain(mon)
            if traffic:
                traffic(sent)
            try:
                if stopped_input and not stopped and sent == 10:
                    # With the guest's UART empty, COM1 takes the byte as
                    # soon as it is there, before the main loop answers the
                    # second "info status".
                    wait_echoed(d, counts)
                    hmp_until(mon, b"stop\ninfo status\n", b"paused")
                    com1.sendall(bytes([STOPPED_BYTE]))
                    hmp_until(mon, b"info status\n", b"paused")
                    mon.sendall(b"cont\n")
                    counts["byte"] += 1
                    sent += 1
                    stopped = True
                if stop_cont and not stopped and sent == 10:
                    # Waits for the guest to have had the input so far, so
                    # that the stop comes between inputs.
                    wait_echoed(d, counts)
                    mon.sendall(b"stop\n")
                    time.sleep(0.2)
                    mon.sendall(b"cont\n")
                    time.sleep(0.1)
                    stopped = True
                kind = rng.choice(kinds)
                if kind == "key":
                    mon.sendall(b"sendkey %s\n" % rng.choice(b"abcdefgh").to_bytes(1, "big"))
                else:
                    com1.sendall(bytes([rng.randrange(0x20, 0x7f)]))
                counts[kind] += 1
                sent += 1
            except OSError:
                break
        status = wait_exit(p, RUN_TIMEOUT, "the recording")
        com1.close()
        mon.close()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return status


def replay(zyva, image, d, icount, log="r.log", extra=(), zmp=None, env=None):
    """Starts the replay of log; returns the process."""
    out = os.path.join(d, "rep.txt")
    if os.path.exists(out):
        os.unlink(out)
    argv = machine(zyva, image, icount + ",rr=replay,rrfile=" + log, [
        "-chardev", "socket,id=in,path=in.sock,server=on,wait=off",
        "-serial", "chardev:in", "-serial", "file:rep.txt",
        "-monitor", "none"] + list(extra))
    if zmp:
        argv += ["-zmp", "unix:%s,server=on,wait=off" % zmp]
    with open(os.path.join(d, "rep.err"), "wb") as err:
        return subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=env)


def read(d, name):
    with open(os.path.join(d, name), "rb") as f:
        return f.read()


def check_log(d):
    log = read(d, "r.log")
    check(log[:12] == HEADER, "log header %r" % log[:12])
    check(log[-1] == EVENT_END, "log ends with %d" % log[-1])


def same_run(zyva, image, d, icount, keys=True, serial=True, stop_cont=False,
             rec_extra=(), rep_extra=(), rec_env=None, rep_env=None, stopped_input=False):
    status = record(zyva, image, d, icount, keys, serial, stop_cont, rec_extra, rec_env,
                    stopped_input=stopped_input)
    check(status == GUEST_STATUS,
          "recording ended with %d: %s" % (status, stderr_of(d, "rec.err")))
    check_log(d)
    if stopped_input:
        # Input the guest's devices took unlogged would make the replay
        # part from the recording.
        reads = [l.split()[4] for l in logged(d) if l.split()[:3:2] == ["async", "3"]]
        check(any(STOPPED_BYTE in bytes.fromhex(r) for r in reads),
              "the COM1 byte sent while stopped is not in the log")
    rec = read(d, "rec.txt")
    lines = rec.decode().splitlines()
    if keys:
        check(any(l.startswith("K ") for l in lines), "no key reached the guest")
    if serial:
        check(any(l.startswith("S ") for l in lines), "no COM1 byte reached the guest")
    check(any(l.startswith("C ") for l in lines), "no clock line")
    p = replay(zyva, image, d, icount, extra=rep_extra, env=rep_env)
    try:
        status = wait_exit(p, RUN_TIMEOUT, "the replay")
    except Fail as e:
        # Outside the test's directory, which goes with the test.
        fd, kept = tempfile.mkstemp(prefix="zyva-replay-", suffix=".log")
        with os.fdopen(fd, "wb") as f:
            f.write(read(d, "r.log"))
        raise Fail("%s\nthe log is kept in %s; its stderr: %s" % (e, kept, stderr_of(d, "rep.err")))
    check(status == GUEST_STATUS, "replay ended with %d: %s" % (status, stderr_of(d, "rep.err")))
    rep = read(d, "rep.txt")
    check(rep == rec, "replayed output differs: %d of %d bytes, first difference at %d" % (
        len(rep), len(rec),
        next((i for i, (a, b) in enumerate(zip(rep, rec)) if a != b), min(len(rep), len(rec)))))


class Zmp(bs.Session):
    """The block tests' client on a unix socket of a program already
    started."""

    def __init__(self, p, path):
        self.p = p
        self.buf = b""
        self.dec = bs.json.JSONDecoder()
        self.events = []
        deadline = time.time() + bs.TIMEOUT
        while True:
            check(p.poll() is None, "the program ended before its socket")
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                check(time.time() < deadline, "no socket %s" % path)
                time.sleep(0.02)
        self.read()
        self.cmd("zmp_capabilities")


def wait_status(z, want, seconds):
    deadline = time.time() + seconds
    while True:
        status = z.cmd("query-status")["status"]
        if status == want:
            return
        check(time.time() < deadline, "status %s, not %s" % (status, want))
        time.sleep(0.05)


def cut_half(zyva, image, d):
    status = record(zyva, image, d, "shift=auto", True, True)
    check(status == GUEST_STATUS, "recording ended with %d" % status)
    log = read(d, "r.log")
    with open(os.path.join(d, "half.log"), "wb") as f:
        f.write(log[:len(log) // 2])
    p = replay(zyva, image, d, "shift=auto", log="half.log", zmp="z.sock")
    try:
        try:
            z = Zmp(p, os.path.join(d, "z.sock"))
            wait_status(z, "paused", RUN_TIMEOUT)
            z.close()
        except (Fail, OSError) as e:
            # A cut just after the instructions that end in a character
            # write leaves that write without its event: the replay ends,
            # and its connection may go before the process has.
            try:
                p.wait(bs.TIMEOUT)
            except subprocess.TimeoutExpired:
                raise e
        status = wait_exit(p, bs.TIMEOUT, "the cut replay")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    err = stderr_of(d, "rep.err")
    check("replay file is over" in err, "no end of file message: %s" % err)
    if MISSING_WRITE in err:
        check(status == 1, "a replay without its write event ended with %d" % status)
    # What was replayed is the start of the recorded output.
    rec = read(d, "rec.txt")
    rep = read(d, "rep.txt")
    check(len(rep) < len(rec) and rec.startswith(rep), "cut replay's output is not a prefix")


def logged(d, name="r.log"):
    """The log's events as log-form.py decodes them."""
    r = subprocess.run([sys.executable, os.path.join(HERE, "log-form.py"),
                        os.path.join(d, name)], stdout=subprocess.PIPE)
    text = r.stdout.decode()
    check(r.returncode == 0, "log-form.py: %s" % text)
    return text.splitlines()


def audio(zyva, image, d, driver):
    speaker = ["-soundhw", "pcspk"]
    rec_env = dict(os.environ, ZYVA_AUDIO_DRV=driver, ZYVA_WAV_PATH=os.path.join(d, "rec.wav"))
    rep_env = dict(rec_env, ZYVA_WAV_PATH=os.path.join(d, "rep.wav"))
    same_run(zyva, image, d, "shift=auto", rec_extra=speaker, rep_extra=speaker,
             rec_env=rec_env, rep_env=rep_env)
    played = [l for l in logged(d) if l.startswith("audio-out ")]
    check(played and any(l != "audio-out 0" for l in played), "no audio played in the log")
    if driver == "wav":
        wav = read(d, "rec.wav")
        # More than the 44-byte header.
        check(len(wav) > 44, "nothing in the WAVE file")
        check(read(d, "rep.wav") == wav, "the replayed WAVE file differs")


def quit_run(zyva, d, icount, extra, err_name):
    """Runs the empty machine until "quit" on the monitor; returns its
    status."""
    argv = [zyva, "-machine", "none", "-nodefaults", "-display", "none", "-icount", icount,
            "-monitor", "unix:m.sock,server=on,wait=off"] + list(extra)
    with open(os.path.join(d, err_name), "wb") as err:
        p = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
    try:
        try:
            mon = wait_socket(os.path.join(d, "m.sock"), p, "monitor")
        except Fail:
            # A refusal at start-up.
            if p.poll() is not None:
                return p.returncode
            raise
        mon.sendall(b"quit\n")
        status = wait_exit(p, RUN_TIMEOUT, "the run")
        mon.close()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return status


def snapshot(zyva, tools, image, d):
    disk = os.path.join(d, "disk.zcow2")
    r = subprocess.run([os.path.join(tools, "blk-tool"), "create", "zcow2", disk, "1048576"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(r.returncode == 0, "blk-tool create: %s" % r.stdout)
    # The disk itself, not the temporary overlay record/replay gives a
    # drive by default, keeps the snapshot.
    drive = ["-drive", "file=disk.zcow2,if=none,id=d0,snapshot=off"]
    # Guest RAM is not saved in snapshots in this build: the empty machine
    # has none.
    status = quit_run(zyva, d, "shift=auto,rr=record,rrfile=r.log,rrsnapshot=start", drive,
                      "rec.err")
    check(status == 0, "recording ended with %d: %s" % (status, stderr_of(d, "rec.err")))
    check_log(d)
    vmstate = os.path.join(HERE, "..", "migration", "zcow2-vmstate.py")
    r = subprocess.run([sys.executable, vmstate, disk, "start", os.path.join(d, "vm.bin")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(r.returncode == 0, "no snapshot 'start' in the disk: %s" % r.stdout)
    check(b"replay" in read(d, "vm.bin"), "the snapshot holds no replay state")
    status = quit_run(zyva, d, "shift=auto,rr=replay,rrfile=r.log,rrsnapshot=start", drive,
                      "rep.err")
    check(status == 0, "replay ended with %d: %s" % (status, stderr_of(d, "rep.err")))
    # Replay cannot start without its snapshot.
    status = quit_run(zyva, d, "shift=auto,rr=replay,rrfile=r.log,rrsnapshot=nothere", drive,
                      "rep.err")
    err = stderr_of(d, "rep.err")
    check(status == 1 and "Could not load snapshot for icount replay" in err,
          "missing snapshot: %d %s" % (status, err))
    # The PC with its input: made while recording, loaded for replay, the
    # same output.  A build that cannot save guest RAM refuses the
    # recording instead.
    os.unlink(disk)
    r = subprocess.run([os.path.join(tools, "blk-tool"), "create", "zcow2", disk, "1048576"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(r.returncode == 0, "blk-tool create: %s" % r.stdout)
    status = record(zyva, image, d, "shift=auto,rrsnapshot=start", True, True, extra=drive)
    err = stderr_of(d, "rec.err")
    if status == 1 and "guest RAM is not saved" in err:
        check("Could not create snapshot for icount record" in err, "refusal: %s" % err)
        return
    os.unlink(disk)
    r = subprocess.run([os.path.join(tools, "blk-tool"), "create", "zcow2", disk, "1048576"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    same_run(zyva, image, d, "shift=auto,rrsnapshot=start", rec_extra=drive, rep_extra=drive)
    r = subprocess.run([sys.executable, vmstate, disk, "start", os.path.join(d, "vm.bin")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(r.returncode == 0, "no snapshot 'start' of the PC: %s" % r.stdout)


MISMATCH = "Replay: the log does not match this run at instruction %d (expected %s)"


def key_event(checkpoint):
    """A logged press of key code 30 at checkpoint."""
    return bytes([3, checkpoint, 1]) + b"".join(
        n.to_bytes(4, "big") for n in (0, 1, 30)) + b"\x01"


def first_event(events, wanted):
    """The instructions logged before the first event for which wanted is
    true, or None without one."""
    first = next((i for i, l in enumerate(events) if wanted(l.split())), None)
    if first is None:
        return None
    return sum(int(l.split()[1]) for l in events[:first] if l.startswith("instructions "))


# Past the PC's first lines on COM2 (at 819,270 instructions).
XBOX_LATE_COUNT = 4000000


def raise_first_count(log, count):
    """The log with the count of its first instructions event set to count,
    and the count it had; (None, None) without one.  Every event before it
    is a checkpoint or a clock reading."""
    at = len(HEADER)
    while at < len(log):
        kind = log[at]
        if kind == EVENT_INSTRUCTIONS:
            first = int.from_bytes(log[at + 1:at + 5], "big")
            return log[:at + 1] + count.to_bytes(4, "big") + log[at + 5:], first
        if EVENT_CLOCK <= kind < EVENT_CLOCK + CLOCKS:
            at += 9
        elif EVENT_CHECKPOINT <= kind < EVENT_CHECKPOINT + CHECKPOINTS:
            at += 1
        else:
            return None, None
    return None, None


def xbox_log(zyva, xbox, d):
    """A recording of the Xbox reading its disk and DVD drive (the disk
    replay test's guest) in xbox.log."""
    with open(os.path.join(d, "hdd.img"), "wb") as f:
        f.write(bytes(range(256)) * 2048)
    with open(os.path.join(d, "disc.iso"), "wb") as f:
        f.write(bytes(range(255, -1, -1)) * 512)
    argv = [zyva, "-machine", "xbox", "-bios", xbox, "-nodefaults", "-display", "none",
            "-device", "isa-debug-exit",
            "-drive", "file=hdd.img,format=raw,index=0,media=disk",
            "-drive", "file=disc.iso,format=raw,index=1,media=cdrom",
            "-serial", "file:xbox.txt", "-icount", "shift=7,rr=record,rrfile=xbox.log"]
    try:
        r = subprocess.run(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Fail("the Xbox's recording did not end in time")
    check(r.returncode == XBOX_STATUS, "the Xbox's recording ended with %d: %s" % (
        r.returncode, r.stderr.decode(errors="replace")))
    return logged(d, "xbox.log")


def mismatch(zyva, image, d, xbox=None):
    """Logs whose next event nothing in the run takes any more: each ends
    with status 1 and the message naming the instruction and the event.
    xbox, where given, is the Xbox image whose log the PC is given too."""
    speaker = ["-soundhw", "pcspk"]
    env = dict(os.environ, ZYVA_AUDIO_DRV="none")
    status = record(zyva, image, d, "shift=auto", True, True, extra=speaker, env=env)
    check(status == GUEST_STATUS, "recording ended with %d: %s" % (status, stderr_of(d, "rec.err")))
    # Without its speaker the run has nothing that plays audio: it stops at
    # the first audio event, after the instructions logged before it.
    before = first_event(logged(d), lambda e: e[0] == "audio-out")
    check(before is not None, "no audio in the log")
    # (what, machine, -icount, the log's name or bytes, instruction, event,
    # the replay's COM2)
    com2 = "file:rep.txt"
    cases = [
        ("the PC's log with its speaker, on q35 without", "q35", "shift=auto", "r.log", before,
         "audio out", com2),
        ("audio out first", "isapc", "shift=auto", HEADER + bytes([16, 0, 0, 0, 5, EVENT_END]),
         0, "audio out", com2),
        ("char read all first", "isapc", "shift=auto",
         HEADER + bytes([14, 0, 0, 0, 1, 0x41, EVENT_END]), 0, "char read all", com2),
        ("a key at a suspend that never comes", "isapc", "shift=auto",
         HEADER + key_event(CHECKPOINT_SUSPEND) + bytes([EVENT_END]), 0, "async input", com2),
        ("an interrupt the CPU never has", "isapc", "shift=7", HEADER + bytes([1, EVENT_END]), 0,
         "interrupt", com2),
        ("a log that ends before the run", "isapc", "shift=7", HEADER + bytes([EVENT_END]), 0,
         "end", com2),
    ]
    if xbox:
        # The PC runs the Xbox's instructions up to its first disk
        # completion, which no device of the PC asked for.
        before = first_event(xbox_log(zyva, xbox, d), lambda e: e[0] == "async" and e[2] == "4")
        check(before is not None, "no disk completion in the Xbox's log")
        # The instruction of that completion depends on how soon the host
        # read ended, and the PC prints on COM2 after 819,270: without COM2
        # the PC asks the log for nothing, so the completion is the event it
        # never takes, however late it came.  The same log with its first
        # count raised stands for a host whose read took long.
        cases.append(("the Xbox's log on the ISA PC", "isapc", "shift=7", "xbox.log", before,
                      "async block", "none"))
        late, first = raise_first_count(read(d, "xbox.log"), XBOX_LATE_COUNT)
        check(late is not None, "the Xbox's log does not begin with checkpoints, clock "
              "readings and instructions")
        cases.append(("the Xbox's log, its first completion late, on the ISA PC", "isapc",
                      "shift=7", late, before - first + XBOX_LATE_COUNT, "async block",
                      "none"))
    for what, board, icount, log, count, event, serial2 in cases:
        name = log
        if not isinstance(log, str):
            name = "bad.log"
            with open(os.path.join(d, name), "wb") as f:
                f.write(log)
        # The recording's character devices, in its order.
        argv = machine(zyva, image, icount + ",rr=replay,rrfile=" + name, [
            "-chardev", "socket,id=in,path=in.sock,server=on,wait=off",
            "-serial", "chardev:in", "-serial", serial2, "-monitor", "none"])
        argv[argv.index("isapc")] = board
        try:
            r = subprocess.run(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, env=env)
        except subprocess.TimeoutExpired:
            raise Fail("%s: did not end in time" % what)
        err = r.stderr.decode(errors="replace")
        message = MISMATCH % (count, event)
        check(r.returncode == 1 and message in err,
              "%s: status %d, %r instead of %r" % (what, r.returncode, err, message))


# Stops and continues of a replay that waits with nothing to run.
IDLE_STOPS = 1500


def signal_end(zyva, image, d):
    argv = machine(zyva, image, "shift=auto,rr=record,rrfile=r.log", [
        "-chardev", "socket,id=in,path=in.sock,server=on,wait=off",
        "-serial", "chardev:in", "-serial", "file:rec.txt",
        "-monitor", "unix:m.sock,server=on,wait=off"])
    with open(os.path.join(d, "rec.err"), "wb") as err:
        p = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
    try:
        com1 = wait_socket(os.path.join(d, "in.sock"), p, "COM1")
        mon = wait_socket(os.path.join(d, "m.sock"), p, "monitor")
        com1.sendall(b"abc")
        # The guest's echo of the three bytes, so that the signal comes
        # after output the replay must print too.
        deadline = time.time() + RUN_TIMEOUT
        while True:
            check(p.poll() is None, "the recording ended early: %s" % stderr_of(d, "rec.err"))
            path = os.path.join(d, "rec.txt")
            if os.path.exists(path) and read(d, "rec.txt").count(b"S ") >= 3:
                break
            check(time.time() < deadline, "the guest did not echo its input")
            time.sleep(0.05)
        p.send_signal(signal.SIGTERM)
        status = wait_exit(p, RUN_TIMEOUT, "the recording")
        com1.close()
        mon.close()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    check(status == 0, "the recording ended with %d: %s" % (status, stderr_of(d, "rec.err")))
    check_log(d)
    host_signal = 3
    check("shutdown %d" % host_signal in logged(d), "no shutdown event in the log")
    r = replay(zyva, image, d, "shift=auto")
    status = wait_exit(r, RUN_TIMEOUT, "the replay")
    check(status == 0, "the replay ended with %d: %s" % (status, stderr_of(d, "rep.err")))
    rec = read(d, "rec.txt")
    check(rec.count(b"S ") >= 3, "the recording printed %r" % rec)
    check(read(d, "rep.txt") == rec, "the replay printed %r, the recording %r" %
          (read(d, "rep.txt"), rec))


def idle_stops(zyva, image, d):
    """A replay whose log waits for an audio event that never comes answers
    every stop and cont while its vCPU sleeps and wakes, then, running on,
    ends with the mismatch message."""
    with open(os.path.join(d, "bad.log"), "wb") as f:
        f.write(HEADER + bytes([16, 0, 0, 0, 5, EVENT_END]))
    p = replay(zyva, image, d, "shift=auto", log="bad.log", zmp="z.sock")
    try:
        try:
            idle_stops_drive(Zmp(p, os.path.join(d, "z.sock")))
        except OSError as e:
            raise Fail("the replay went away (%s): %s" % (e, stderr_of(d, "rep.err")))
        status = wait_exit(p, RUN_TIMEOUT, "the replay")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    err = stderr_of(d, "rep.err")
    message = MISMATCH % (0, "audio out")
    check(status == 1 and message in err, "status %d, %r instead of %r" % (status, err, message))


def idle_stops_drive(z):
    for _ in range(IDLE_STOPS):
        z.cmd("stop")
        z.cmd("cont")
    # A stop longer than the quiet before the verdict (two seconds): the
    # quiet starts again after it, so the replay still runs a second on.
    z.cmd("stop")
    time.sleep(3)
    z.cmd("cont")
    for _ in range(10):
        check(z.cmd("query-status")["status"] == "running", "not running after the stops")
        time.sleep(0.1)
    z.sock.close()


def refusals(zyva, image, d):
    good = HEADER
    cases = [
        ("rr=junk,rrfile=r.log", (), None, "Invalid icount rr option: junk"),
        ("rr=replay", (), None, "File name not specified for replay"),
        ("rr=replay,rrfile=nodir/r.log", (), None, "Replay: open nodir/r.log: No such file"),
        ("rr=replay,rrfile=bad.log", (), b"\x00\xe0\x20\x06" + bytes(8) + bytes([EVENT_END]),
         "Replay: invalid input log file version"),
        ("rr=replay,rrfile=bad.log", (), good + bytes([31]), "Replay: unknown event kind 31"),
        ("rr=record,rrfile=r.log", ("-smp", "2"), None,
         "Record/replay: Record/replay feature is not supported for 'smp'"),
        ("rr=record,rrfile=r.log", ("-rtc", "base=localtime"), None,
         "Record/replay: Record/replay feature is not supported for '-rtc base=localtime'"),
        ("rr=replay,rrfile=bad.log", (), good + bytes([0, 0x80, 0, 0, 0]),
         "Replay: invalid instruction count 2147483648"),
        ("rr=replay,rrfile=bad.log", (), good + bytes([3, 9, 2]),
         "Replay: invalid checkpoint 9 in the log"),
        # The icount adjustment's timer is armed at 0 + 1 s, runs from 5 s
        # and is re-armed from 1 s: behind 5 s for as long as the clock
        # stands still.
        ("rr=replay,rrfile=bad.log", (), good + clock_rt(0) + bytes([CHECKPOINT_CLOCK_RT]) +
         clock_rt(5 * 10**9) + clock_rt(10**9) + bytes([EVENT_END]),
         "Replay: the virtual real-time clock goes back in the log, from 5000000000 to 1000000000"),
    ]
    for icount, extra, log, message in cases:
        if log is not None:
            with open(os.path.join(d, "bad.log"), "wb") as f:
                f.write(log)
        argv = machine(zyva, image, "shift=auto," + icount, ["-monitor", "none"] + list(extra))
        if "-smp" in extra:
            # The ISA-only PC has one CPU at most.
            argv[argv.index("isapc")] = "q35"
        try:
            r = subprocess.run(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Fail("%s %s: did not end in time" % (icount, " ".join(extra)))
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 1 and message in err,
              "%s %s: status %d, %s" % (icount, " ".join(extra), r.returncode, err))


def wait_ended(p):
    """Whether p ends once its socket closed as it exited; bounded, but
    generous, as a program under the sanitizers on a loaded machine can take
    seconds to finish exiting."""
    try:
        p.wait(timeout=bs.TIMEOUT)
        return True
    except subprocess.TimeoutExpired:
        return False


def watch(p, path, what):
    """Watches a replay until it ends, pauses or has run MUTATED_WAIT
    seconds, then has it quit; returns its status and the last state it
    answered ("exited" when it ended by itself)."""
    deadline = time.time() + MUTATED_WAIT
    z = None
    state = "exited"
    while p.poll() is None:
        try:
            if z is None:
                z = Zmp(p, path)
            state = z.cmd("query-status")["status"]
            if state == "paused" or time.time() > deadline:
                z.close()
                break
        except (Fail, OSError) as e:
            # Ended meanwhile: its status tells how.
            check(wait_ended(p), "%s: the machine protocol broke (%s)" % (what, e))
            state = "exited"
            break
        time.sleep(0.1)
    return wait_exit(p, bs.TIMEOUT, what), state


def mutated(zyva, image, d, count):
    status = record(zyva, image, d, "shift=auto", True, True)
    check(status == GUEST_STATUS, "recording ended with %d" % status)
    log = read(d, "r.log")
    # The recording differs from run to run: the seed alone repeats the
    # mutations, the kept log the failure.
    seed = int(os.environ.get("ZYVA_REPLAY_SEED", random.randrange(1 << 32)))
    rng = random.Random(seed)
    for n in range(count):
        bad = bytearray(log)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(12, len(bad))
            bad[at] = rng.randrange(256)
        if rng.random() < 0.2:
            bad = bad[:rng.randrange(12, len(bad))]
        with open(os.path.join(d, "m.log"), "wb") as f:
            f.write(bad)
        what = "mutated log %d of seed %d" % (n, seed)
        try:
            mutated_run(zyva, image, d, what)
        except Fail as e:
            # Outside the test's directory, which goes with the test.
            fd, kept = tempfile.mkstemp(prefix="zyva-mutated-", suffix=".log")
            with os.fdopen(fd, "wb") as f:
                f.write(bad)
            raise Fail("%s; the log is kept in %s" % (e, kept))


def mutated_run(zyva, image, d, what):
    p = replay(zyva, image, d, "shift=auto", log="m.log", zmp="z.sock")
    try:
        status, state = watch(p, os.path.join(d, "z.sock"), what)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    err = stderr_of(d, "rep.err")
    check(status >= 0, "%s: signal %d: %s" % (what, -status, err))
    check(status in (0, 1, GUEST_STATUS), "%s: status %d: %s" % (what, status, err))
    if status == 1:
        check(err.strip(), "%s: status 1 without a message" % what)
    with open(os.path.join(d, "outcomes.txt"), "a") as f:
        f.write("%d %s %s\n" % (status, state, err.strip().replace("\n", " | ")))


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def udp_end():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(bs.TIMEOUT)
    return s


def frame(tag, n):
    """An Ethernet frame of a local experimental type, told apart by its
    payload."""
    return (b"\x02\x00\x00\x00\x00\x01" + b"\x02\x00\x00\x00\x00\x02" + b"\x88\xb5" +
            tag + b"%04d" % n + bytes(range(40)))


def pcap_frames(path):
    data = read(os.path.dirname(path), os.path.basename(path))
    check(len(data) >= 24, "%s has no pcap header" % path)
    at, frames = 24, []
    while at + 16 <= len(data):
        caplen = int.from_bytes(data[at + 8:at + 12], "little")
        frames.append(data[at + 16:at + 16 + caplen])
        at += 16 + caplen
    return frames


class NetRig:
    """Two udp= socket back-ends on hub 0: "a" carries this script's frames
    towards the hub through filter-replay objects, "b" a capture of what
    crosses the hub.  A frame sent into b leaves through a, as the guest's
    would."""

    def __init__(self, d):
        self.d = d
        self.a_end, self.b_end = udp_end(), udp_end()
        self.a_port, self.b_port = free_udp_port(), free_udp_port()

    def args(self, pcap, filters=True):
        args = []
        for name, end, port in (("a", self.a_end, self.a_port), ("b", self.b_end, self.b_port)):
            args += ["-netdev", "socket,id=%s,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (
                name, end.getsockname()[1], port),
                "-netdev", "hubport,id=p%s,hubid=0,netdev=%s" % (name, name)]
        args += ["-netdev", "socket,id=c,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (
            self.b_end.getsockname()[1], free_udp_port())]
        if filters:
            # f0 sits on an unused back-end; f1 is the one that sees traffic.
            args += ["-object", "filter-replay,id=f0,netdev=c",
                     "-object", "filter-replay,id=f1,netdev=a"]
        return args + ["-object", "filter-dump,id=d,netdev=b,file=" + pcap]

    def to_guest(self, data):
        self.a_end.sendto(data, ("127.0.0.1", self.a_port))

    def from_guest(self, data):
        self.b_end.sendto(data, ("127.0.0.1", self.b_port))

    def expect(self, end, data, what):
        while True:
            try:
                got = end.recv(65536)
            except socket.timeout:
                raise Fail("%s did not arrive" % what)
            if got == data:
                return

    def close(self):
        self.a_end.close()
        self.b_end.close()


def hmp_until(mon, line, text):
    """Sends line on the human monitor and reads until text shows."""
    mon.setblocking(True)
    mon.settimeout(bs.TIMEOUT)
    mon.sendall(line)
    seen = b""
    try:
        while text not in seen:
            chunk = mon.recv(65536)
            check(chunk, "the monitor closed")
            seen += chunk
    except socket.timeout:
        raise Fail("no %r after %r: %r" % (text, line, seen))
    finally:
        mon.setblocking(False)
    return seen


INCOMING = 8


def net_filter(zyva, image, d):
    rig = NetRig(d)
    try:
        net_filter_record_replay(zyva, image, d, rig)
    finally:
        rig.close()


def net_filter_record_replay(zyva, image, d, rig):
    sent_in = [frame(b"IN", n) for n in range(INCOMING)]
    outgoing = frame(b"OUT", 0)

    def before(mon):
        # Deleting the first filter leaves its slot: the second keeps its
        # number.
        hmp_until(mon, b"object_del f0\n", b"(zyva) ")
        seen = hmp_until(mon, b"info network\n", b"f1: type=filter-replay")
        check(b"f0:" not in seen.split(b"info network")[-1], "f0 still listed: %r" % seen)

    def traffic(sent):
        if sent < INCOMING:
            rig.to_guest(sent_in[sent])
        elif sent == INCOMING:
            rig.from_guest(outgoing)

    status = record(zyva, image, d, "shift=auto", True, True,
                    extra=rig.args("rec.pcap"), before=before, traffic=traffic)
    check(status == GUEST_STATUS, "recording ended with %d: %s" % (status, stderr_of(d, "rec.err")))
    # What the guest sends passes unlogged.
    rig.expect(rig.a_end, outgoing, "the guest's frame")
    nets = [l.split() for l in logged(d) if l.split()[:3:2] == ["async", "5"]]
    check([bytes.fromhex(l[5]) for l in nets] == sent_in,
          "logged packets: %r" % [l[5] for l in nets])
    check(all(l[3] == "1" for l in nets), "logged filter indexes %r" % [l[3] for l in nets])
    recorded = [f for f in pcap_frames(os.path.join(d, "rec.pcap")) if f[14:16] == b"IN"]
    check(recorded == sent_in, "recorded capture: %d frames" % len(recorded))

    # The replay has no peer for a: a frame arriving live is dropped, the
    # log's are handed on.
    p = replay(zyva, image, d, "shift=auto", extra=rig.args("rep.pcap"))
    try:
        # Live frames all through the run (those sent before the back-end
        # is bound are lost anyway).
        deadline = time.time() + RUN_TIMEOUT
        while p.poll() is None and time.time() < deadline:
            rig.to_guest(frame(b"IN", 9999))
            time.sleep(0.01)
        status = wait_exit(p, RUN_TIMEOUT, "the replay")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    check(status == GUEST_STATUS, "replay ended with %d: %s" % (status, stderr_of(d, "rep.err")))
    replayed = [f for f in pcap_frames(os.path.join(d, "rep.pcap")) if f[14:16] == b"IN"]
    check(replayed == recorded, "replayed capture: %d frames, %d live" % (
        len(replayed), sum(f[14:20] == b"IN9999" for f in replayed)))


def net_plain(zyva, d):
    """Without record/replay the filters let everything pass."""
    rig = NetRig(d)
    argv = [zyva, "-machine", "none", "-nodefaults", "-display", "none",
            "-monitor", "unix:m.sock,server=on,wait=off"] + rig.args("plain.pcap")
    with open(os.path.join(d, "plain.err"), "wb") as err:
        p = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
    try:
        mon = wait_socket(os.path.join(d, "m.sock"), p, "monitor")
        # An answer means start-up is over and the back-ends are bound.
        hmp_until(mon, b"info network\n", b"f1: type=filter-replay")
        incoming, outgoing = frame(b"IN", 1), frame(b"OUT", 1)
        rig.to_guest(incoming)
        rig.expect(rig.b_end, incoming, "the frame towards the hub")
        rig.from_guest(outgoing)
        rig.expect(rig.a_end, outgoing, "the frame from the hub")
        mon.sendall(b"quit\n")
        status = wait_exit(p, RUN_TIMEOUT, "the run")
        mon.close()
        check(status == 0, "ended with %d: %s" % (status, stderr_of(d, "plain.err")))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        rig.close()
    captured = pcap_frames(os.path.join(d, "plain.pcap"))
    check(captured == [incoming, outgoing], "capture: %r" % captured)


def main():
    zyva, tools, image, d, scenario = sys.argv[1:6]
    try:
        if scenario == "auto_both":
            same_run(zyva, image, d, "shift=auto")
        elif scenario == "shift7_both":
            same_run(zyva, image, d, "shift=7")
        elif scenario == "keys":
            same_run(zyva, image, d, "shift=auto", serial=False)
        elif scenario == "serial":
            same_run(zyva, image, d, "shift=auto", keys=False)
        elif scenario == "stop_cont":
            same_run(zyva, image, d, "shift=auto", stop_cont=True)
        elif scenario == "stopped_input":
            same_run(zyva, image, d, "shift=auto", stopped_input=True)
        elif scenario == "audio_none":
            audio(zyva, image, d, "none")
        elif scenario == "audio_wav":
            audio(zyva, image, d, "wav")
        elif scenario == "cut_half":
            cut_half(zyva, image, d)
        elif scenario == "snapshot":
            snapshot(zyva, tools, image, d)
        elif scenario == "net_filter":
            net_filter(zyva, image, d)
        elif scenario == "net_plain":
            net_plain(zyva, d)
        elif scenario == "refusals":
            refusals(zyva, image, d)
        elif scenario == "signal_end":
            signal_end(zyva, image, d)
        elif scenario == "idle_stops":
            idle_stops(zyva, image, d)
        elif scenario == "mismatch":
            mismatch(zyva, image, d, sys.argv[6] if len(sys.argv) > 6 else None)
        elif scenario.startswith("mutated:"):
            mutated(zyva, image, d, int(scenario.split(":")[1]))
        else:
            raise Fail("unknown scenario %s" % scenario)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
