#!/usr/bin/env python3
"""The check of the Xbox virtio GPU and crypto test image.

    gpu-crypto.py ZYVA IMAGE DIR ZMP_CLIENT

starts ZYVA on the Xbox machine with IMAGE in DIR, a virtio-gpu-pci
function (640x480) and a virtio-crypto-pci function over the built-in
back end, with the machine-protocol monitor on DIR/z.sock.  Once the guest
is done it takes a screendump of the GPU's head 0 and checks it pixel for
pixel against the guest's pattern, checks the guest's log, and checks the
ciphertext the guest logs against openssl enc of the same key, IV and
bytes.  Prints "PASS" and exits 0, or "FAIL: <what>" and exits 1.  Every
wait is bounded.
"""

import importlib.util
import os
import subprocess
import sys
import time

TIMEOUT = 60.0
SIDE = 64
KEY = bytes(range(16))
IV = bytes(range(0xA0, 0xB0))
PLAIN = bytes((3 * i + 1) & 0xFF for i in range(64))


def pattern_rgb():
    """The guest's resource as the screendump's RGB rows: pixel (x, y)
    has blue 4x, green 4y, red 4 (x xor y)."""
    out = bytearray()
    for y in range(SIDE):
        for x in range(SIDE):
            out += bytes((((x ^ y) * 4) & 0xFF, (y * 4) & 0xFF, (x * 4) & 0xFF))
    return bytes(out)


def read_ppm(path):
    data = open(path, "rb").read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    return fields, data[pos + 1:]


def openssl_cbc(plain):
    r = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", KEY.hex(),
                        "-iv", IV.hex()], input=plain, capture_output=True, timeout=TIMEOUT)
    if r.returncode != 0:
        raise RuntimeError("openssl: %s" % r.stderr.decode())
    return r.stdout


def main():
    zyva, image, work, zmp_client = sys.argv[1:5]
    spec = importlib.util.spec_from_file_location("zmp_client", zmp_client)
    zmp = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(zmp)
    Fail, check, check_eq = zmp.Fail, zmp.check, zmp.check_eq

    out_path = os.path.join(work, "out.txt")
    args = [zyva, "-machine", "xbox", "-bios", image, "-nodefaults", "-display", "none",
            "-debugcon", "file:out.txt", "-device", "isa-debug-exit",
            "-zmp", "unix:z.sock,server=on,wait=off",
            "-device", "virtio-gpu-pci,id=vgpu,xres=640,yres=480,addr=0x10",
            "-object", "cryptodev-backend-builtin,id=cb0",
            "-device", "virtio-crypto-pci,id=vc,cryptodev=cb0,addr=0x11"]
    err = open(os.path.join(work, "stderr.txt"), "w")
    proc = subprocess.Popen(args, cwd=work, stdout=subprocess.DEVNULL, stderr=err)

    def log():
        try:
            return open(out_path).read()
        except FileNotFoundError:
            return ""

    try:
        mon = zmp.Client(zmp.connect_unix(proc, os.path.join(work, "z.sock"), TIMEOUT,
                                          lambda: " early: %r" % log()))
        mon.negotiate()

        deadline = time.monotonic() + TIMEOUT
        while "done\n" not in log():
            check("FAIL" not in log(), "the guest failed: %r" % log())
            check(proc.poll() is None, "the program ended before the guest was done: %r" % log())
            check(time.monotonic() < deadline, "the guest is not done: %r" % log())
            time.sleep(0.02)

        dump = os.path.join(work, "head0.ppm")
        mon.ok("screendump", {"filename": dump, "device": "vgpu", "head": 0})
        fields, pixels = read_ppm(dump)
        check_eq(fields, [b"P6", b"64", b"64", b"255"], "PPM header")
        want_pixels = pattern_rgb()
        if pixels != want_pixels:
            first = next(i for i in range(min(len(pixels), len(want_pixels)))
                         if pixels[i] != want_pixels[i]) if len(pixels) == len(want_pixels) else -1
            raise Fail("screendump differs (%d bytes, first difference at %d)" % (len(pixels), first))

        cipher = openssl_cbc(PLAIN)
        want = ("virtio ok\ngpu scanouts 1\ndisplay 640 480 1\n"
                "create 1100\nattach 1100\ntransfer 1100\nscanout 1100\nflush 1100\n"
                "cursor 1100 1100 1100\ncursor ok\n"
                "crypto status 1 queues 1 services 7 cipher 8 hash 4 keylen 64\n"
                "session 0 status 0\nsession 1 status 0\n"
                "encrypt 0 %s\ndecrypt 0 %s\n"
                "hash session 0 status 3\n"
                "destroy 0 0\ndestroy 1 0\ndone\n" % (cipher.hex(), PLAIN.hex()))
        check(log() == want, "log %r, want %r" % (log(), want))

        mon.send("quit")
        try:
            status = proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Fail("the program did not quit")
        check(status == 0, "exit status %d" % status)
        print("PASS")
        return 0
    except (Fail, RuntimeError) as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
