#!/usr/bin/env python3
"""Looks at the share lock of a block image from another process.

  ofd-lock.py probe PATH   prints what a write lock on the lock byte meets:
                           "free", "read" or "write"
  ofd-lock.py try PATH r|w takes that lock and prints "ok" or "busy"
  ofd-lock.py hold PATH r|w takes that lock, prints "locked" (or "busy"),
                           and keeps it until standard input ends
"""
import fcntl
import os
import struct
import sys

LOCK_BYTE = 1 << 62
# struct flock on x86-64: l_type, l_whence, l_start, l_len, l_pid.
FLOCK = "hh4xqqi4x"


def flock(kind):
    return struct.pack(FLOCK, kind, os.SEEK_SET, LOCK_BYTE, 1, 0)


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    fd = os.open(path, os.O_RDWR if cmd != "probe" else os.O_RDONLY)
    if cmd == "probe":
        res = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, flock(fcntl.F_WRLCK))
        kind = struct.unpack(FLOCK, res)[0]
        print({fcntl.F_UNLCK: "free", fcntl.F_RDLCK: "read", fcntl.F_WRLCK: "write"}[kind])
        return
    kind = fcntl.F_RDLCK if sys.argv[3] == "r" else fcntl.F_WRLCK
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, flock(kind))
    except OSError:
        print("busy", flush=True)
        return
    if cmd == "try":
        print("ok")
        return
    print("locked", flush=True)
    sys.stdin.read()


main()
