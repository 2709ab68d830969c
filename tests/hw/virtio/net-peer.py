#!/usr/bin/env python3
"""The other end of the Xbox virtio network test image.

    net-peer.py ZYVA IMAGE DIR ZMP_CLIENT

starts ZYVA on the Xbox machine with IMAGE in DIR, a virtio-net-pci
function on a UDP socket back end whose other end is this script, and the
machine-protocol monitor on DIR/z.sock.  It checks every byte of the two
frames the guest sends, answers with frames that the guest's receive
filter must sort, asks query-rx-filter, takes the link down, and checks
the guest's log against what the filter lets through.  Prints "PASS" and
exits 0, or "FAIL: <what>" and exits 1.  Every wait is bounded.
"""

import importlib.util
import os
import socket
import subprocess
import sys
import time

TIMEOUT = 30.0
OWN = bytes.fromhex("525400123456")
PEER = bytes.fromhex("5254000abcde")
TABLE_UNI = bytes.fromhex("525400770001")
TABLE_MULTI = bytes.fromhex("015400770003")
OTHER_UNI = bytes.fromhex("525400770009")
BCAST = b"\xff" * 6


def frame(dst, size, seed, vlan=None):
    head = dst + PEER
    if vlan is not None:
        head += b"\x81\x00" + vlan.to_bytes(2, "big")
    head += b"\x88\xb5"
    return head + bytes((i * 3 + seed) & 0xFF for i in range(len(head), size))


def guest_frame(size, seed):
    head = bytes.fromhex("525400abcdef") + OWN + b"\x88\xb5"
    return head + bytes((i + seed) & 0xFF for i in range(14, size))


def main():
    zyva, image, work, zmp_client = sys.argv[1:5]
    spec = importlib.util.spec_from_file_location("zmp_client", zmp_client)
    zmp = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(zmp)
    Fail, check = zmp.Fail, zmp.check

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(TIMEOUT)
    mine = udp.getsockname()[1]
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    theirs = probe.getsockname()[1]
    probe.close()

    out_path = os.path.join(work, "out.txt")
    # Stopped until the monitor is in command mode, so no event of the
    # guest's comes before a client can hear it.
    args = [zyva, "-machine", "xbox", "-bios", image, "-nodefaults", "-display", "none", "-S",
            "-debugcon", "file:out.txt", "-device", "isa-debug-exit",
            "-zmp", "unix:z.sock,server=on,wait=off",
            "-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (mine, theirs),
            "-device", "virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,addr=0x0d,id=nic0"]
    err = open(os.path.join(work, "stderr.txt"), "w")
    proc = subprocess.Popen(args, cwd=work, stdout=subprocess.DEVNULL, stderr=err)
    try:
        mon = zmp.Client(zmp.connect_unix(proc, os.path.join(work, "z.sock"), TIMEOUT))
        mon.greeting()
        check(mon.cmd("zmp_capabilities") == {"return": {}}, "capabilities")
        check(mon.cmd("cont") == {"return": {}}, "cont")

        # The guest's frames, byte for byte.
        for size, seed in ((60, 1), (1514, 2)):
            data, addr = udp.recvfrom(65536)
            check(data == guest_frame(size, seed), "frame of %d bytes: %s" % (size, data.hex()))
        dest = ("127.0.0.1", theirs)
        sent = [
            (frame(OWN, 60, 1), True),
            (frame(TABLE_UNI, 100, 2), True),
            (frame(OTHER_UNI, 100, 3), False),
            (frame(TABLE_MULTI, 80, 4), True),
            (frame(BCAST, 64, 5), True),
            (frame(OWN, 90, 6, vlan=5), True),
            (frame(OWN, 90, 7, vlan=6), False),
            (frame(OWN, 3000, 8), True),
        ]
        for data, _ in sent:
            udp.sendto(data, dest)
        udp.sendto(OWN + PEER + b"\x88\xb6" + bytes(46), dest)

        deadline = time.monotonic() + TIMEOUT
        while "end\n" not in open(out_path).read():
            check(proc.poll() is None, "the program ended before the last frame")
            check(time.monotonic() < deadline, "no end frame: %r" % open(out_path).read())
            time.sleep(0.02)
        info = mon.ok("query-rx-filter", {"name": "nic0"})
        check(len(info) == 1, "one filter: %r" % info)
        f = info[0]
        check(f["main-mac"] == "52:54:00:12:34:56", "main-mac %r" % f)
        check(f["unicast-table"] == ["52:54:00:77:00:02", "52:54:00:77:00:01"],
              "unicast-table %r" % f)
        check(f["multicast-table"] == ["01:54:00:77:00:03"], "multicast-table %r" % f)
        check(f["vlan-table"] == [5], "vlan-table %r" % f)
        check(f["promiscuous"] is False, "promiscuous %r" % f)
        changed = [e for e in mon.events if e["event"] == "NIC_RX_FILTER_CHANGED"]
        check(len(changed) == 1, "events before the query: %r" % mon.events)
        check(changed[0]["data"] == {"name": "nic0", "path": "/machine/peripheral/nic0/virtio-backend"},
              "event data %r" % changed[0])
        mon.ok("set_link", {"name": "n0", "up": False})

        try:
            status = proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Fail("the guest did not finish")
        log = open(out_path).read()
        want = ("virtio ok\nmac 525400123456 status 1\nfeatures ok\nctrl 0000\nsent 2\n")
        for data, passes in sent:
            if passes:
                bufs = (len(data) + 12 + 1535) // 1536
                want += "rx %d bufs %d sum %08x\n" % (len(data), bufs, sum(data))
        want += "end\nlink 0 isr 2\n"
        check(log == want, "log %r, want %r" % (log, want))
        check(status == 67, "exit status %d" % status)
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
