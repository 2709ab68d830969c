#!/usr/bin/env python3
"""Compares a window dump of xwd with a binary PPM picture pixel by pixel.

Usage: xwd-equals-ppm.py WINDOW.xwd PICTURE.ppm
Exits 0 when both have the same size and every pixel the same red, green
and blue; else prints the first difference and exits 1.
"""
import struct
import sys


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size = fields[0]
    width, height = fields[4], fields[5]
    byte_order = fields[7]
    bits_per_pixel = fields[11]
    bytes_per_line = fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        sys.exit("xwd: %d bits a pixel are not handled" % bits_per_pixel)
    size = bits_per_pixel // 8
    start = header_size + ncolors * 12
    order = "little" if byte_order == 0 else "big"
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    pixels = []
    for y in range(height):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * size]
        for x in range(width):
            v = int.from_bytes(row[x * size:(x + 1) * size], order)
            pixels.append(tuple((v & m) >> s for m, s in zip(masks, shifts)))
    return width, height, pixels


def read_ppm(path):
    data = open(path, "rb").read()
    parts = data.split(b"\n", 3)
    if parts[0] != b"P6" or parts[2] != b"255":
        sys.exit("ppm: not a P6 picture of 255 levels")
    width, height = (int(x) for x in parts[1].split())
    body = parts[3]
    pixels = [tuple(body[i:i + 3]) for i in range(0, width * height * 3, 3)]
    return width, height, pixels


def main():
    xw, xh, xp = read_xwd(sys.argv[1])
    pw, ph, pp = read_ppm(sys.argv[2])
    if (xw, xh) != (pw, ph):
        print("sizes differ: window %dx%d, picture %dx%d" % (xw, xh, pw, ph))
        return 1
    for i, (a, b) in enumerate(zip(xp, pp)):
        if a != b:
            print("pixel (%d, %d) differs: window %s, picture %s" % (i % xw, i // xw, a, b))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
