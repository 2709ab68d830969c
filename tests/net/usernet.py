"""What the sessions of the "user" stack on the tap zt share: the TAP
session's helpers, python helpers run in a namespace, zyva started with the
stack hubbed to the tap, and the clean-up.  Imported by the session scripts
beside it."""

import os
import subprocess
import sys
import types

# The TAP session's helpers: its checks, shell runs and monitor client.
HERE = os.path.dirname(os.path.abspath(__file__))
TAP_SESSION = os.path.join(HERE, "tap-session.py")
ts = types.ModuleType("tap_session")
with open(TAP_SESSION) as f:
    exec(compile(f.read(), TAP_SESSION, "exec"), ts.__dict__)

Fail, check, sh, wait_for, Hmp = ts.Fail, ts.check, ts.sh, ts.wait_for, ts.Hmp
TIMEOUT = ts.TIMEOUT
PY = sys.executable


class Server:
    """A python helper in a namespace, known to be ready."""

    def __init__(self, ns, code, *args, stderr=subprocess.PIPE):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, PY, "-c", code, *args],
                                  stdout=subprocess.PIPE, stderr=stderr, text=True)
        line = self.p.stdout.readline()
        if line.strip() != "ready":
            # The caller never gets the helper to end.
            died = self.p.stderr is not None and self.p.poll() is not None
            why = self.p.stderr.read() if died else ""
            self.stop()
            raise Fail("helper %r: %r %s" % (args, line, why))

    def output(self):
        try:
            out, _ = self.p.communicate(timeout=TIMEOUT + 10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, _ = self.p.communicate()
        return out

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def start_zyva(zyva, d, zh, zg, user, procs):
    """Starts zyva in zh with the netdev `user` (id u) on hub 0 with the tap
    zt, added to procs; moves zt to zg, up.  Returns the monitor."""
    msock = os.path.join(d, "m.sock")
    err = open(os.path.join(d, "err.txt"), "w")
    proc = subprocess.Popen(
        ["ip", "netns", "exec", zh, zyva, "-machine", "none", "-nodefaults", "-display",
         "none", "-netdev", user,
         "-netdev", "tap,id=t,ifname=zt", "-netdev", "hubport,id=p0,hubid=0,netdev=u",
         "-netdev", "hubport,id=p1,hubid=0,netdev=t",
         "-monitor", "unix:%s,server=on,wait=off" % msock],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    procs.append(proc)
    wait_for(lambda: os.path.exists(msock), "the monitor")
    hmp = Hmp(msock)

    sh("ip -n %s link set zt netns %s" % (zh, zg))
    sh("ip -n %s link set zt up" % zg)
    return hmp


def clean_up(procs, zh, zg):
    """Ends what is left of procs and removes zt from either namespace."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    for ns in (zg, zh):
        sh("ip -n %s link del zt 2>/dev/null" % ns, check_rc=False)


def main(run):
    """A session's entry: run(ZYVA, DIR, ZH, ZG) from the command line."""
    zyva, d, zh, zg = sys.argv[1:5]
    try:
        run(zyva, d, zh, zg)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0
