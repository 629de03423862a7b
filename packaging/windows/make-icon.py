#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Packs PNG images into a Windows .ico (PNG-compressed entries, Windows Vista and later).
km305.ico was made from packaging/km305.svg rendered at 16, 24, 32, 48, 64 and 256 px:
    make-icon.py km305.ico i16.png i24.png i32.png i48.png i64.png i256.png
"""
import struct
import sys


def png_size(data):
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    return struct.unpack('>II', data[16:24])


def main(out, pngs):
    images = [open(p, 'rb').read() for p in pngs]
    head = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b'', b''
    for data in images:
        w, h = png_size(data)
        entries += struct.pack('<BBBBHHII', w % 256, h % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    open(out, 'wb').write(head + entries + blobs)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2:])
