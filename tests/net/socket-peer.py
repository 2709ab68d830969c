#!/usr/bin/env python3
"""Host-side peers of the socket back-end, run by test-net-socket.

    socket-peer.py SCENARIO [PORT]

Each scenario speaks to a back-end in the test program over 127.0.0.1:
streams carry frames as a 4-byte big-endian length and the payload,
datagrams one frame each.  The test drives the program's main loop while
the peer runs.  Lines on standard output:

    ? WHAT      a request; the peer waits for the test's answer line
    want HEX    a frame the test's NIC must have received, in order
    got HEX     a frame this peer received from the back-end
    PASS / FAIL: <why>   the verdict, last

Every wait is bounded.
"""

import socket
import struct
import sys

TIMEOUT = 30.0
LOCALHOST = "127.0.0.1"


class Fail(Exception):
    pass


def ask(what):
    print("? " + what, flush=True)
    answer = sys.stdin.readline()
    if not answer:
        raise Fail("the test went away during " + what)
    return answer.strip()


def encode(frames):
    return b"".join(struct.pack(">I", len(f)) + f for f in frames)


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Fail("the stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_frame(sock):
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, length)


def connect(port):
    sock = socket.create_connection((LOCALHOST, port), TIMEOUT)
    sock.settimeout(TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def serve():
    """A listener on a port the kernel picks; the test connects to it."""
    lsock = socket.socket()
    lsock.bind((LOCALHOST, 0))
    lsock.listen(1)
    lsock.settimeout(TIMEOUT)
    ask("connect %d" % lsock.getsockname()[1])
    sock, _ = lsock.accept()
    lsock.close()
    sock.settimeout(TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def want(frames):
    # An empty frame carries nothing: it is dropped, not delivered.
    for f in frames:
        if f:
            print("want " + f.hex(), flush=True)


def exchange(sock):
    """Frames in one read, then a short stream cut at every byte, then
    frames from the test's NIC."""
    frames = [b"abc", b"", pattern(60, 1), pattern(1514, 2)]
    sock.sendall(encode(frames))
    ask("sync")
    want(frames)
    # An empty frame inside: it completes when the next length arrives.
    small = [b"abc", b"", b"xyz12"]
    stream = encode(small)
    for cut in range(1, len(stream)):
        sock.sendall(stream[:cut])
        ask("sync")
        sock.sendall(stream[cut:])
        ask("sync")
        want(small)
    count = int(ask("send"))
    for _ in range(count):
        print("got " + read_frame(sock).hex(), flush=True)
    sock.close()


def frames_to_listener(port):
    exchange(connect(port))


def frames_from_connector(port):
    exchange(serve())


def wait_closed(sock):
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    sock.close()


def oversized(port):
    sock = connect(port)
    try:
        sock.sendall(struct.pack(">I", 69633) + bytes(69633))
    except (BrokenPipeError, ConnectionResetError):
        pass
    wait_closed(sock)
    sock = connect(port)
    sock.sendall(encode([b"after"]))
    want([b"after"])
    ask("sync")
    sock.close()


def numbered(i, size):
    return struct.pack(">I", i) + pattern(size - 4, i)


def check_numbered(sock, count, size):
    for i in range(count):
        f = read_frame(sock)
        if f != numbered(i, size):
            raise Fail("frame %d of %d differs: %s..." % (i, count, f[:8].hex()))


def slow_reader(port):
    """A peer that does not read until the back-end's writes are partial,
    then one that leaves with a frame half written."""
    sock = connect(port)
    count = int(ask("fill"))
    check_numbered(sock, count, 1514)
    ask("fill")
    # Unread bytes make the close a reset that the back-end notices.
    sock.close()
    sock = connect(port)
    count = int(ask("fresh"))
    check_numbered(sock, count, 100)
    sock.close()


def refused(port):
    """Frames one at a time while the test's NIC refuses them."""
    sock = connect(port)
    frames = [pattern(64, i) for i in range(5)]
    for f in frames:
        sock.sendall(encode([f]))
        ask("sync")
    ask("accept")
    want(frames)
    sock.close()


def udp_peer(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((LOCALHOST, 0))
    sock.settimeout(TIMEOUT)
    local = int(ask("udp %d" % sock.getsockname()[1]))
    sock.sendto(b"", (LOCALHOST, local))
    ask("sync")
    sock.sendto(b"hello", (LOCALHOST, local))
    ask("sync")
    want([b"hello"])
    count = int(ask("send"))
    for _ in range(count):
        data, addr = sock.recvfrom(65536)
        if addr != (LOCALHOST, local):
            raise Fail("a datagram from %r" % (addr,))
        print("got " + data.hex(), flush=True)


SCENARIOS = {
    "frames-to-listener": frames_to_listener,
    "frames-from-connector": frames_from_connector,
    "oversized": oversized,
    "slow-reader": slow_reader,
    "refused": refused,
    "udp": udp_peer,
}


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in SCENARIOS:
        print("usage: socket-peer.py SCENARIO [PORT] (%s)" % ", ".join(SCENARIOS))
        return 2
    port = int(sys.argv[2]) if len(sys.argv) == 3 else 0
    try:
        SCENARIOS[sys.argv[1]](port)
    except (Fail, OSError, ValueError) as e:
        print("FAIL: %s: %s" % (type(e).__name__, e), flush=True)
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
