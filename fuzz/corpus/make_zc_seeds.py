#!/usr/bin/env python3
"""Writes the seed files of the zero-crossing fuzz target, byte by byte, into
corpus/zc/: version 132 with a position and GUANO, 131 with status codes, 130
with long codes, and 129 with mantissa codes; a steady 40 kHz run in each."""
import hashlib
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def text(s, n):
    return s.encode('latin-1')[:n].ljust(n, b' ')


def header(version, guano=b'', ratio=8, resolution=25000):
    size = 336 if version == 132 else 288
    h = bytes([0x1A, 0x01, 0, version, 0, 0]) + text('T1', 8) + text('19/05/30', 8) + text('Ridge', 40)
    h += text('MYLU !(NV EPFU,[LANO])', 50) + text('box 7', 16) + text('notes', 153) + b' '
    h += struct.pack('<HHBB', size + len(guano), resolution, ratio, 0)
    if version == 132:
        h += struct.pack('<H', 2019) + bytes([5, 30, 21, 30, 15, 25, 0, 0]) + b' ' * 6 + text('WGS84', 10)
        h += b'N4012345 W10512345' + b' ' * 4
    assert len(h) == size
    return h + guano


def steady(n, value=100):
    out = bytes([0x80 | (value >> 8), value & 0xFF])
    return out + b'\x00' * (n - 1)


seeds = [
    header(132, b'GUANO|Version:1.0\nNote:seed\n') + steady(40) + bytes([0x85, 0x10, 0x7F]) + steady(30),
    header(131) + steady(30) + bytes([0xE1, 0x06, 0xE5, 0x01]) + steady(30) + bytes([0xA0, 0x20, 0x00]),
    header(130, ratio=16) + bytes([0xC0, 0x01, 0x00, 0x00, 0xE6]) + steady(40),
    header(129, resolution=12500) + bytes([0x88, 0x10, 0xFB]) + b'\x00' * 40 + bytes([0x8C, 0x64]),
]
for s in seeds:
    with open(os.path.join(here, 'zc', hashlib.sha1(s).hexdigest()), 'wb') as f:
        f.write(s)
