#!/usr/bin/env python3
# A server on standard input for the client library's fallbacks.
#   unsup-go: new style; GO is answered with NBD_REP_ERR_UNSUP, LIST names
#             "a" and "", EXPORT_NAME gives size 1 MiB and flags 0x3
#   zero:     the greeting begins with a zero byte
#   tls:      STARTTLS with the tests' pass-through handshake (the client
#             sends 'C', the server answers 'S'); then GO gives size 2 MiB
import socket
import struct
import sys

s = socket.socket(fileno=0)


def recv(n):
    buf = b""
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            sys.exit(0)
        buf += d
    return buf


def rep(opt, typ, payload=b""):
    s.sendall(struct.pack(">QIII", 0x0003E889045565A9, opt, typ, len(payload)) + payload)


mode = sys.argv[1]
if mode == "zero":
    s.sendall(b"\0" * 18)
    recv(1)
    sys.exit(0)
s.sendall(b"NBDMAGIC" + struct.pack(">QH", 0x49484156454F5054, 1))
recv(4)
while True:
    magic, opt, length = struct.unpack(">QII", recv(16))
    data = recv(length)
    if opt == 5 and mode == "tls":
        rep(opt, 1)
        if recv(1) != b"C":
            sys.exit(1)
        s.sendall(b"S")
    elif opt == 7 and mode == "tls":
        rep(opt, 3, struct.pack(">HQH", 0, 2 << 20, 1))
        rep(opt, 1)
        recv(1)
        sys.exit(0)
    elif opt == 7:
        rep(opt, (1 << 31) | 1)
    elif opt == 3:
        for name in (b"a", b""):
            rep(opt, 2, struct.pack(">I", len(name)) + name)
        rep(opt, 1)
    elif opt == 1:
        s.sendall(struct.pack(">QH", 1 << 20, 3) + b"\0" * 124)
        recv(1)
        sys.exit(0)
    else:
        rep(opt, (1 << 31) | 1)
