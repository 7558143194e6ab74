#!/usr/bin/python3
"""Writes the phone page's home-screen icons (bridge/web/icon-180.png and
icon-512.png): a controller's outline, drawn with the standard library only,
so that the committed PNGs can be made again.

    make_icon.py [OUT_DIR]"""
import os
import struct
import sys
import zlib

BG = (0x10, 0x14, 0x18)
BODY = (0x4e, 0xa3, 0xff)
TIP = (0xe8, 0xed, 0xf2)


def pixel(u, v):
    """The colour at (u, v), each in [0, 1): a rounded bar pointing up, with a
    light tip, on the page's background."""
    x, y = u - 0.5, v - 0.5
    if abs(x) < 0.13 and -0.34 < y < 0.34:
        return TIP if y < -0.2 else BODY
    if (x * x + (y - 0.34) ** 2) < 0.13 ** 2:  # its rounded end
        return BODY
    return BG


def png(size):
    rows = []
    for j in range(size):
        row = bytearray(b'\0')
        for i in range(size):
            row.extend(pixel((i + 0.5) / size, (j + 0.5) / size))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b''))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..',
                                                              'bridge', 'web')
    for size in (180, 512):
        with open(os.path.join(out, 'icon-%d.png' % size), 'wb') as fh:
            fh.write(png(size))
    return 0


if __name__ == '__main__':
    sys.exit(main())
