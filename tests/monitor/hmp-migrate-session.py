#!/usr/bin/env python3
"""The human monitor's migration commands, over its Unix socket.

    hmp-migrate-session.py ZYVA DIR SCENARIO

starts ZYVA (the "none" machine) in DIR with a human monitor on m.sock and
a machine-protocol monitor on z.sock, and checks the exact lines that the
monitor prints.  Scenarios: "completed" (a synchronous migrate to a
second instance holds the prompt until the migration ends; info migrate
before, while it waits to switch over, and after), "failed" (a synchronous migrate that fails in set-up
reports its description once; info migrate), "detached" (migrate through
human-monitor-command goes on detached) and "commands" (the parameter,
capability and steering commands and their errors).  Prints "PASS" and
exits 0, or "FAIL: <what>" and exits 1.  Every wait is bounded.
"""

import importlib.util
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("zmp_client", os.path.join(HERE, "zmp-client.py"))
zc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(zc)
Fail, check, check_eq, TIMEOUT = zc.Fail, zc.check, zc.check_eq, zc.TIMEOUT

GLOBALS = ("globals:\n"
           "store-global-state: on\n"
           "only-migratable: off\n"
           "send-configuration: on\n"
           "send-section-footer: on\n")

# As the query lists them: without "block", which this build does not
# offer.
CAPABILITIES = ["xbzrle", "rdma-pin-all", "auto-converge", "zero-blocks", "compress", "events",
                "postcopy-ram", "x-colo", "release-ram", "return-path",
                "pause-before-switchover", "x-multifd", "dirty-bitmaps"]

NUM = r"\d+"


def capabilities_line(on=()):
    return "capabilities: " + "".join(
        "%s: %s " % (c, "on" if c in on else "off") for c in CAPABILITIES) + "\n"


class Program:
    """One instance with both monitors; its output goes to NAME.err."""

    def __init__(self, zyva, d, name, args=()):
        self.d = d
        self.err_path = os.path.join(d, name + ".err")
        argv = [zyva, "-machine", "none", "-nodefaults", "-display", "none",
                "-zmp", "unix:%s.z.sock,server=on,wait=off" % name,
                "-monitor", "unix:%s.m.sock,server=on,wait=off" % name] + list(args)
        with open(self.err_path, "wb") as err:
            self.p = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=err,
                                      stderr=err)
        # The caller never gets a program whose start failed: it ends here.
        try:
            ended = lambda: ": " + self.stderr()
            self.c = zc.Client(zc.connect_unix(self.p, os.path.join(d, name + ".z.sock"),
                                               ended=ended))
            self.c.negotiate()
            self.h = zc.Human(zc.connect_unix(self.p, os.path.join(d, name + ".m.sock"),
                                              ended=ended))
            self.h.banner()
        except BaseException:
            self.p.kill()
            self.p.wait()
            raise

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def hmp(self, line):
        """The monitor's output for line, CR LF as LF."""
        return self.h.run(line).replace("\r\n", "\n")

    def wait_migration(self, want):
        deadline = time.monotonic() + TIMEOUT
        while True:
            info = self.c.ok("query-migrate")
            if info.get("status") == want:
                return info
            check(info.get("status") not in ("failed", "cancelled") or want in ("failed",),
                  "migration ended %r: %s" % (info, self.stderr()))
            check(time.monotonic() < deadline, "migration not %s: %r" % (want, info))
            time.sleep(0.02)

    def wait_status(self, want):
        deadline = time.monotonic() + TIMEOUT
        while True:
            got = self.c.ok("query-status")["status"]
            if got == want:
                return
            check(time.monotonic() < deadline, "run state %s, want %s" % (got, want))
            time.sleep(0.02)

    def finish(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def head_lines(on):
    """Patterns of the globals and capabilities of info migrate."""
    return [re.escape(l) for l in (GLOBALS + capabilities_line(on)).splitlines()]


# The "none" machine has no RAM; the default cache holds 64 MiB.
RAM_LINES = [
    r"transferred ram: %s kbytes" % NUM,
    r"throughput: \d+\.\d\d mbps",
    r"remaining ram: 0 kbytes",
    r"total ram: 0 kbytes",
    r"duplicate: 0 pages",
    r"skipped: 0 pages",
    r"normal: 0 pages",
    r"normal bytes: 0 kbytes",
    r"dirty sync count: %s" % NUM,
    r"page size: 4 kbytes",
]
XBZRLE_LINES = [
    r"cache size: 67108864 bytes",
    r"xbzrle transferred: 0 kbytes",
    r"xbzrle pages: 0 pages",
    r"xbzrle cache miss: 0",
    r"xbzrle cache miss rate: 0\.00",
    r"xbzrle overflow : 0",
]


def match_lines(got, want, what):
    """got, line by line, against the patterns of want (regular
    expressions matched whole)."""
    lines = got.split("\n")
    check(lines[-1] == "", "%s: no final newline in %r" % (what, got))
    lines = lines[:-1]
    check(len(lines) == len(want), "%s: %d lines, want %d: %r" % (what, len(lines), len(want),
                                                                    got))
    for line, pattern in zip(lines, want):
        check(re.fullmatch(pattern, line), "%s: %r does not match %r" % (what, line, pattern))


def completed(zyva, d, programs):
    dst = Program(zyva, d, "dst", ["-incoming", "unix:in.sock"])
    programs.append(dst)
    src = Program(zyva, d, "src")
    programs.append(src)

    check_eq(src.hmp("info migrate"), GLOBALS, "info migrate before a migration")
    # The migration waits before switching over until migrate_continue,
    # so the held prompt is seen while it runs.
    check_eq(src.hmp("migrate_set_capability pause-before-switchover on"), "", "capability")
    check_eq(src.hmp("migrate_set_capability xbzrle on"), "", "capability")
    on = ("xbzrle", "pause-before-switchover")
    src.h.run("migrate unix:in.sock", prompt=False)
    src.wait_migration("pre-switchover")
    # The held monitor takes no line; the machine protocol's human monitor
    # lists the waiting migration.
    hmc = src.c.ok("human-monitor-command", {"command-line": "info migrate"})
    match_lines(hmc.replace("\r\n", "\n"), head_lines(on) + [
        r"Migration status: pre-switchover",
        r"total time: %s milliseconds" % NUM,
        r"expected downtime: %s milliseconds" % NUM,
        r"setup: %s milliseconds" % NUM,
    ] + RAM_LINES + XBZRLE_LINES, "info migrate before the switch-over")
    src.h.sock.settimeout(0.2)
    try:
        early = src.h.sock.recv(65536)
    except socket.timeout:
        early = b""
    src.h.sock.settimeout(TIMEOUT)
    check_eq(early, b"", "monitor output while the migration runs")
    src.c.ok("migrate-continue", {"state": "pre-switchover"})
    # No progress line nor final newline without block migration.
    check_eq(src.h.read_until(zc.Human.PROMPT), zc.Human.PROMPT, "the prompt at the end")
    check_eq(src.c.ok("query-migrate")["status"], "completed", "status once the prompt shows")
    dst.wait_status("running")

    match_lines(src.hmp("info migrate"), head_lines(on) + [
        r"Migration status: completed",
        r"total time: %s milliseconds" % NUM,
        r"downtime: %s milliseconds" % NUM,
        r"setup: %s milliseconds" % NUM,
    ] + RAM_LINES + XBZRLE_LINES, "info migrate once completed")


def failed(zyva, d, programs):
    src = Program(zyva, d, "src")
    programs.append(src)
    path = os.path.join(d, "nosuch.sock")
    desc = "Failed to connect socket %s: No such file or directory" % path
    # Reported once, by the tick that resumes the monitor.
    check_eq(src.hmp("migrate unix:" + path), desc + "\n", "synchronous migrate that fails")
    check_eq(src.hmp("info migrate"),
             GLOBALS + capabilities_line() + "Migration status: failed (%s)\n" % desc +
             "total time: 0 milliseconds\n", "info migrate once failed")


def detached(zyva, d, programs):
    dst = Program(zyva, d, "dst", ["-incoming", "unix:in.sock"])
    programs.append(dst)
    src = Program(zyva, d, "src")
    programs.append(src)
    out = src.c.ok("human-monitor-command", {"command-line": "migrate unix:in.sock"})
    check_eq(out, "terminal does not allow synchronous migration, continuing detached\r\n",
             "migrate through human-monitor-command")
    src.wait_migration("completed")
    dst.wait_status("running")


# (line, output) in order: each row sees the effect of those before.
COMMANDS = [
    ("migrate_set_speed 1G", ""),
    # A bare number is in mebibytes.
    ("migrate_set_parameter max-bandwidth 32", ""),
    ("migrate_set_parameter xbzrle-cache-size 64k", ""),
    # 32 bytes, which the parameter check refuses.
    ("migrate_set_parameter xbzrle-cache-size 32",
     "Parameter 'xbzrle_cache_size' expects is invalid, it should be bigger than target page "
     "size and a power of two\n"),
    ("migrate_set_parameter xbzrle-cache-size 12q", "Invalid size 12q\n"),
    ("migrate_set_parameter max-bandwidth 12q", "Invalid size 12q\n"),
    ("migrate_set_parameter max-bandwidth 9000000000000", "Invalid size 9000000000000\n"),
    ("migrate_set_parameter nosuch 1", "invalid parameter value: nosuch\n"),
    ("migrate_set_parameter compress-level 12",
     "Parameter 'compress_level' expects is invalid, it should be in the range of 0 to 9\n"),
    ("migrate_set_parameter block-incremental maybe",
     "Invalid parameter type for 'block-incremental', expected: boolean\n"),
    ("migrate_set_parameter tls-hostname example.org", ""),
    ("migrate_set_parameter downtime-limit 400", ""),
    # Refused and reported; the limit stays.
    ("migrate_set_downtime 5000",
     "Parameter 'downtime_limit' expects an integer in the range of 0 to 2000 seconds\n"),
    ("migrate_set_capability nosuch on", "invalid parameter value: nosuch\n"),
    ("migrate_set_capability xbzrle on", ""),
    ("migrate_continue nosuch", "invalid parameter value: nosuch\n"),
    ("migrate_continue pre-switchover", "Migration not in expected state: none\n"),
    ("migrate_cancel", ""),
    ("migrate_incoming unix:x.sock", "For use with '-incoming defer'\n"),
    ("migrate_start_postcopy",
     "Enable postcopy with migrate_set_capability before the start of migration\n"),
    ("migrate nosuch:x", "Parameter 'uri' expects a valid migration protocol\n"),
    # Block migration is not built: refused before any watch.
    ("migrate -b unix:x.sock",
     "ZYVA compiled without old-style (blk/-b, inc/-i) block migration\n"
     "Use drive_mirror+NBD instead.\n"),
    ("client_migrate_info vnc localhost", "Parameter 'protocol' expects spice\n"),
    ("client_migrate_info spice localhost 5900", "SPICE is not in use\n"),
    ("x_colo_lost_heartbeat",
     "The feature 'colo' is not enabled\n"),
    ("info migrate_capabilities",
     "".join("%s: %s\n" % (c, "on" if c == "xbzrle" else "off") for c in CAPABILITIES)),
    ("info migrate_parameters",
     "compress-level: 1\n"
     "compress-threads: 8\n"
     "decompress-threads: 2\n"
     "cpu-throttle-initial: 20\n"
     "cpu-throttle-increment: 10\n"
     "tls-creds: ''\n"
     "tls-hostname: 'example.org'\n"
     "max-bandwidth: 33554432 bytes/second\n"
     "downtime-limit: 400 milliseconds\n"
     "x-checkpoint-delay: 200\n"
     "block-incremental: off\n"
     "x-multifd-channels: 2\n"
     "x-multifd-page-count: 16\n"
     "xbzrle-cache-size: 65536\n"),
    ("info migrate_cache_size", "xbzrel cache size: 64 kbytes\n"),
    ("migrate_set_cache_size 64M", ""),
    ("info migrate_cache_size", "xbzrel cache size: 65536 kbytes\n"),
    # Seconds, in range.
    ("migrate_set_downtime 0.5", ""),
]


def commands(zyva, d, programs):
    src = Program(zyva, d, "src")
    programs.append(src)
    for line, want in COMMANDS:
        check_eq(src.hmp(line), want, line)
    params = src.c.ok("query-migrate-parameters")
    check_eq(params["max-bandwidth"], 33554432, "max-bandwidth after the commands")
    check_eq(params["xbzrle-cache-size"], 64 << 20, "xbzrle-cache-size after the commands")
    check_eq(params["downtime-limit"], 500, "downtime-limit after the commands")


SCENARIOS = {"completed": completed, "failed": failed, "detached": detached,
             "commands": commands}


def main():
    zyva, d, scenario = sys.argv[1:4]
    return zc.run_scenario(lambda programs: SCENARIOS[scenario](zyva, d, programs))


if __name__ == "__main__":
    sys.exit(main())
