#!/usr/bin/env python3
"""The other ends of the Xbox virtio serial, balloon, entropy and keyboard
test image.

    misc-harness.py ZYVA IMAGE DIR ZMP_CLIENT

serves an entropy-gathering daemon on DIR/egd.sock, then starts ZYVA on
the Xbox machine with IMAGE in DIR: a virtio-serial-pci function with a
virtserialport on DIR/p0.sock and a virtconsole on DIR/console.txt, a
virtio-balloon-pci, a virtio-rng-pci over the daemon (64 bytes a second)
and a virtio-keyboard-pci, with the machine-protocol monitor on DIR/z.sock.
It is the serial port's peer (echo), drives the balloon, its statistics
and the keyboard through the monitor, and checks every byte the guest
logs, the console's file and the daemon's requests.  Prints "PASS" and
exits 0, or "FAIL: <what>" and exits 1.  Every wait is bounded.
"""

import importlib.util
import os
import socket
import subprocess
import sys
import threading
import time

TIMEOUT = 60.0
RAM = 64 << 20
TARGET = 48 << 20
FRAMES = (RAM - TARGET) // 4096
MAX_BYTES = 64
PERIOD_MS = 1000
ECHO = bytes((i * 5 + 1) & 0xFF for i in range(64))


def entropy(start, count):
    """The daemon's stream: byte k is 7k + 3."""
    return bytes((k * 7 + 3) & 0xFF for k in range(start, start + count))


class Daemon(threading.Thread):
    """An entropy-gathering daemon: answers each blocking read {2, n} with
    the next n bytes of its stream and keeps the count of each request."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.listener.settimeout(TIMEOUT)
        self.requests = []
        self.error = None
        self.lock = threading.Lock()

    def run(self):
        try:
            conn, _ = self.listener.accept()
            sent = 0
            buf = b""
            while True:
                data = conn.recv(64)
                if not data:
                    return
                buf += data
                while len(buf) >= 2:
                    cmd, n = buf[0], buf[1]
                    buf = buf[2:]
                    if cmd != 2:
                        self.error = "daemon command %d" % cmd
                        return
                    with self.lock:
                        self.requests.append(n)
                    conn.sendall(entropy(sent, n))
                    sent += n
        except OSError as e:
            self.error = "daemon: %s" % e

    def seen(self):
        with self.lock:
            return list(self.requests)


def main():
    zyva, image, work, zmp_client = sys.argv[1:5]
    spec = importlib.util.spec_from_file_location("zmp_client", zmp_client)
    zmp = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(zmp)
    Fail, check, check_eq = zmp.Fail, zmp.check, zmp.check_eq

    daemon = Daemon(os.path.join(work, "egd.sock"))
    daemon.start()
    out_path = os.path.join(work, "out.txt")
    args = [zyva, "-machine", "xbox", "-bios", image, "-nodefaults", "-display", "none",
            "-debugcon", "file:out.txt", "-device", "isa-debug-exit",
            "-zmp", "unix:z.sock,server=on,wait=off",
            "-device", "virtio-serial-pci,id=vser,addr=0x0f",
            "-chardev", "socket,id=p0,path=p0.sock,server=on,wait=off",
            "-device", "virtserialport,chardev=p0,name=org.zyva.port0,id=port0",
            "-chardev", "file,id=con,path=console.txt",
            "-device", "virtconsole,chardev=con",
            "-device", "virtio-balloon-pci,id=bal,addr=0x10",
            "-chardev", "socket,id=egd,path=egd.sock",
            "-object", "rng-egd,id=rng0,chardev=egd",
            "-device", "virtio-rng-pci,rng=rng0,max-bytes=%d,period=%d,addr=0x11"
            % (MAX_BYTES, PERIOD_MS),
            "-device", "virtio-keyboard-pci,addr=0x12"]
    err = open(os.path.join(work, "stderr.txt"), "w")
    proc = subprocess.Popen(args, cwd=work, stdout=subprocess.DEVNULL, stderr=err)

    def log():
        try:
            return open(out_path).read()
        except FileNotFoundError:
            return ""

    def wait_line(line):
        deadline = time.monotonic() + TIMEOUT
        while line not in log():
            check("FAIL" not in log(), "the guest failed: %r" % log())
            check(proc.poll() is None, "the program ended before %r: %r" % (line, log()))
            check(time.monotonic() < deadline, "no %r: %r" % (line, log()))
            time.sleep(0.02)

    def connect(name):
        return zmp.connect_unix(proc, os.path.join(work, name), TIMEOUT)

    try:
        mon = zmp.Client(connect("z.sock"))
        mon.negotiate()

        # Serial: the peer opens port 1 once the guest has its name.
        wait_line("ctl 1 7 1 org.zyva.port0\n")
        peer = connect("p0.sock")
        peer.settimeout(TIMEOUT)
        ev = mon.event("VSERPORT_CHANGE")
        check_eq(ev["data"], {"id": "port0", "open": True}, "VSERPORT_CHANGE")
        peer.sendall(ECHO)
        back = b""
        while len(back) < len(ECHO):
            data = peer.recv(4096)
            check(data, "the port closed after %r" % back)
            back += data
        check_eq(back, ECHO, "echo")

        # Balloon: a target, the guest's answer and its statistics.
        wait_line("balloon ready\n")
        mon.ok("zom-set", {"path": "/machine/peripheral/bal",
                           "property": "guest-stats-polling-interval", "value": 1})
        mon.ok("balloon", {"value": TARGET})
        ev = mon.event("BALLOON_CHANGE")
        check_eq(ev["data"], {"actual": TARGET}, "BALLOON_CHANGE")
        check_eq(mon.ok("query-balloon"), {"actual": TARGET}, "query-balloon")
        wait_line("stats poll")
        stats = mon.ok("zom-get", {"path": "/machine/peripheral/bal", "property": "guest-stats"})
        # Tags the guest left out read as all ones.
        unset = (1 << 64) - 1
        want = {"stat-swap-in": unset, "stat-swap-out": unset, "stat-major-faults": unset,
                "stat-minor-faults": unset, "stat-free-memory": 16 << 20,
                "stat-total-memory": 64 << 20, "stat-available-memory": unset,
                "stat-disk-caches": 0x123456}
        check_eq(stats["stats"], want, "guest-stats")
        check(stats["last-update"] > 0, "last-update %r" % stats)

        # Keyboard: a press and a release of "a".
        wait_line("keyboard ready\n")
        for down in (True, False):
            mon.ok("input-send-event", {"events": [
                {"type": "key", "data": {"down": down, "key": {"type": "zcode", "data": "a"}}}]})

        try:
            status = proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Fail("the guest did not finish: %r" % log())
        want = ("virtio ok\nserial ports 31\n"
                "ctl 1 1 1\nctl 0 1 1\n"
                "ctl 0 4 1\nctl 0 6 1\n"
                "ctl 1 7 1 org.zyva.port0\nctl 1 6 1\n"
                "echo 64 sum %08x\nconsole 13\n" % sum(ECHO))
        want += "balloon ready\ninflate %d used %d\nactual %d\nstats poll 30\n" % (
            FRAMES, 4 * FRAMES, FRAMES)
        want += "rng 64 %s\nrng 64 %s\nrng next period 1\n" % (
            entropy(0, 64).hex(), entropy(64, 64).hex())
        want += "keyboard ZYVA Virtio Keyboard\nkeyboard ready\n"
        want += "ev 1 30 1\nev 0 0 0\nev 1 30 0\nev 0 0 0\nled 8\n"
        check(log() == want, "log %r, want %r" % (log(), want))
        check(status == 67, "exit status %d" % status)
        check_eq(open(os.path.join(work, "console.txt")).read(), "zyva console\n", "console")

        # The daemon: 64 bytes a period, never more; the guest timed the
        # wait for the second period on its own clock.
        check(daemon.error is None, daemon.error or "")
        check_eq(daemon.seen(), [MAX_BYTES, MAX_BYTES], "daemon requests")
        print("PASS")
        return 0
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
