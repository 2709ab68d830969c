#!/usr/bin/env python3
"""Sessions of the zyva program with socket back-ends, run by
test-net-socket-session.

    socket-session.py ZYVA ZMP_CLIENT DIR SCENARIO

fd:     socket pairs handed to the program: a stream and a datagram one
        passed by the machine-protocol client (getfd, SCM_RIGHTS through
        socket.send_fds) and added with netdev_add, and a stream one
        inherited under its number on the command line; all three on one
        hub, so a frame into one end comes out of the other two.
stream: instance A listens, B connects, each with a udp= back-end
        towards this script on hub 0, so frames cross both; B killed and
        started again is accepted again, and A killed and started again
        binds the same port at once (its old connection waits out
        TIME_WAIT) and takes a new B.
mcast:  three instances, each with mcast=230.0.0.1:1234,localaddr=127.0.0.1
        and a udp= back-end towards this script on hub 0: a frame sent
        into any instance comes back from all three, its own too.  Run it
        inside a network namespace whose lo has multicast on.

Only 127.0.0.1 and Unix sockets are used.  Every wait is bounded.  Prints
"PASS" and exits 0, or "FAIL: <what>" and exits 1.
"""

import importlib.util
import os
import socket
import struct
import subprocess
import sys
import time

TIMEOUT = 30.0
LOCALHOST = "127.0.0.1"


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def check_eq(got, want, what):
    if got != want:
        raise Fail("%s: got %r, want %r" % (what, got, want))


def load_zmp_client(path):
    spec = importlib.util.spec_from_file_location("zmp_client", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Program:
    """One zyva instance on the empty machine, with a machine-protocol
    monitor on DIR/NAME.sock; killed at the end."""

    def __init__(self, binary, workdir, name, args, pass_fds=()):
        self.sock_path = os.path.join(workdir, name + ".sock")
        self.err_path = os.path.join(workdir, name + "-stderr.txt")
        cmd = [binary, "-machine", "none", "-nodefaults", "-display", "none",
               "-zmp", "unix:%s,server=on,wait=off" % self.sock_path] + args
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=err, pass_fds=pass_fds)

    def monitor(self, zmp):
        """A negotiated client; the greeting means the main loop runs."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            check(self.proc.poll() is None, "the program ended: %s" % self.stderr())
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(self.sock_path)
                break
            except OSError:
                sock.close()
            check(time.monotonic() < deadline, "no monitor at " + self.sock_path)
            time.sleep(0.02)
        client = zmp.Client(sock)
        client.negotiate()
        return client

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        check(chunk, "the stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_frame(sock):
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, length)


def framed(frame):
    return struct.pack(">I", len(frame)) + frame


def fd_scenario(binary, zmp, workdir, programs):
    s_ours, s_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    d_ours, d_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    i_ours, i_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    inherited = i_theirs.fileno()
    p = Program(binary, workdir, "z",
                ["-netdev", "socket,id=i,fd=%d" % inherited,
                 "-netdev", "hubport,id=pi,hubid=1,netdev=i"],
                pass_fds=(inherited,))
    programs.append(p)
    i_theirs.close()
    c = p.monitor(zmp)
    c.ok("getfd", {"fdname": "sfd"}, fds=[s_theirs.fileno()])
    s_theirs.close()
    c.ok("netdev_add", {"type": "socket", "id": "s", "fd": "sfd"})
    c.ok("getfd", {"fdname": "dfd"}, fds=[d_theirs.fileno()])
    d_theirs.close()
    c.ok("netdev_add", {"type": "socket", "id": "d", "fd": "dfd"})
    check_eq(c.error("netdev_add", {"type": "socket", "id": "x", "fd": "nope"}),
             "File descriptor named 'nope' has not been found", "an unknown descriptor name")
    for name in ("s", "d"):
        c.ok("netdev_add", {"type": "hubport", "id": "p" + name, "hubid": 1, "netdev": name})
    for sock in (s_ours, d_ours, i_ours):
        sock.settimeout(TIMEOUT)

    frame = bytes(range(64)) * 4
    s_ours.sendall(framed(frame))
    check_eq(d_ours.recv(65536), frame, "stream to datagram")
    check_eq(read_frame(i_ours), frame, "stream to the inherited stream")
    d_ours.send(frame[::-1])
    check_eq(read_frame(s_ours), frame[::-1], "datagram to stream")
    check_eq(read_frame(i_ours), frame[::-1], "datagram to the inherited stream")
    i_ours.sendall(framed(b"inherited"))
    check_eq(read_frame(s_ours), b"inherited", "inherited stream to stream")
    check_eq(d_ours.recv(65536), b"inherited", "inherited stream to datagram")


def free_port(kind):
    probe = socket.socket(socket.AF_INET, kind)
    probe.bind((LOCALHOST, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class UdpPeer:
    """This script's end of an instance's udp= back-end."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOCALHOST, 0))
        self.sock.settimeout(TIMEOUT)
        self.local = free_port(socket.SOCK_DGRAM)

    def netdev(self):
        return ["-netdev", "socket,id=u,udp=%s:%d,localaddr=%s:%d"
                % (LOCALHOST, self.sock.getsockname()[1], LOCALHOST, self.local),
                "-netdev", "hubport,id=pu,hubid=0,netdev=u"]

    def send(self, frame):
        self.sock.sendto(frame, (LOCALHOST, self.local))

    def recv(self):
        return self.sock.recvfrom(65536)[0]


def socket_line(client):
    text = client.ok("human-monitor-command", {"command-line": "info network"})
    # The back-end is listed under its hub port: " \\ ps: s: index=...".
    for line in text.splitlines():
        if line.startswith(" \\ ps: "):
            return line[len(" \\ ps: "):]
    raise Fail("no socket back-end in %r" % text)


def wait_line(client, want_prefix):
    deadline = time.monotonic() + TIMEOUT
    while True:
        line = socket_line(client)
        if line.startswith(want_prefix):
            return line
        check(time.monotonic() < deadline, "still %r, want %r" % (line, want_prefix))
        time.sleep(0.02)


def stream_scenario(binary, zmp, workdir, programs):
    port = free_port(socket.SOCK_STREAM)
    pa, pb = UdpPeer(), UdpPeer()
    starts = [0]

    def start(role, peer):
        starts[0] += 1
        opt = "listen" if role == "a" else "connect"
        p = Program(binary, workdir, "%s%d" % (role, starts[0]),
                    ["-netdev", "socket,id=s,%s=%s:%d" % (opt, LOCALHOST, port),
                     "-netdev", "hubport,id=ps,hubid=0,netdev=s"] + peer.netdev())
        programs.append(p)
        return p, p.monitor(zmp)

    def stop(p):
        p.finish()
        programs.remove(p)

    def exchange(what):
        wait_line(ca, "s: index=0,type=socket,socket: connection from 127.0.0.1:")
        check_eq(wait_line(cb, "s: "), "s: index=0,type=socket,socket: connect to 127.0.0.1:%d"
                 % port, "B's line")
        pa.send(b"a to b " + what)
        check_eq(pb.recv(), b"a to b " + what, "A to B " + what.decode())
        pb.send(b"b to a " + what)
        check_eq(pa.recv(), b"b to a " + what, "B to A " + what.decode())

    a, ca = start("a", pa)
    check_eq(socket_line(ca), "s: index=0,type=socket,", "A before a peer")
    b, cb = start("b", pb)
    exchange(b"first")
    stop(b)
    wait_line(ca, "s: index=0,type=socket,")
    check_eq(socket_line(ca), "s: index=0,type=socket,", "A after B left")
    b, cb = start("b", pb)
    exchange(b"again")
    stop(a)
    # B's connection ended for good.
    wait_line(cb, "s: index=0,type=socket,")
    a, ca = start("a", pa)
    stop(b)
    b, cb = start("b", pb)
    exchange(b"restarted")


def mcast_scenario(binary, zmp, workdir, programs):
    peers = []
    for n in range(3):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((LOCALHOST, 0))
        sock.settimeout(TIMEOUT)
        # The instance's own udp= port, found free now.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((LOCALHOST, 0))
        local = probe.getsockname()[1]
        probe.close()
        p = Program(binary, workdir, "z%d" % n,
                    ["-netdev", "socket,id=m,mcast=230.0.0.1:1234,localaddr=127.0.0.1",
                     "-netdev", "socket,id=u,udp=%s:%d,localaddr=%s:%d"
                     % (LOCALHOST, sock.getsockname()[1], LOCALHOST, local),
                     "-netdev", "hubport,id=pm,hubid=0,netdev=m",
                     "-netdev", "hubport,id=pu,hubid=0,netdev=u"])
        programs.append(p)
        peers.append((sock, local))
    for p in programs:
        p.monitor(zmp)
    # Each peer sees every frame once, in order: an extra copy would show
    # up in place of the next frame, the last one's in place of the marker.
    frames = [(n, b"frame from instance %d" % n) for n in range(3)] + [(0, b"end")]
    for n, frame in frames:
        sock, local = peers[n]
        sock.sendto(frame, (LOCALHOST, local))
        for m, (other, _) in enumerate(peers):
            data, _ = other.recvfrom(65536)
            check_eq(data, frame, "instance %d's frame seen by instance %d" % (n, m))


SCENARIOS = {
    "fd": fd_scenario,
    "stream": stream_scenario,
    "mcast": mcast_scenario,
}


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in SCENARIOS:
        print("usage: socket-session.py ZYVA ZMP_CLIENT DIR SCENARIO (%s)" % ", ".join(SCENARIOS))
        return 2
    binary, zmp_path, workdir, name = sys.argv[1:]
    zmp = load_zmp_client(zmp_path)
    return zmp.run_scenario(lambda programs: SCENARIOS[name](binary, zmp, workdir, programs),
                            (Fail, zmp.Fail, OSError, ValueError))


if __name__ == "__main__":
    sys.exit(main())
