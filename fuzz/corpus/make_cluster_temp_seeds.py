#!/usr/bin/env python3
"""Writes small cluster temp files into corpus/cluster_temp/, record by record (48
bytes: twelve little-endian floats): bat detections with point records, an audible
one with frame records, stray records before the first header, a cut last record, a
header with nothing after it, and a vector file of V = 5."""
import os
import struct


def rec(*values):
    v = list(values) + [0.0] * (12 - len(values))
    return struct.pack('<12f', *v)


def header(start, duration, position=0, channel=0, weight=1.0):
    return rec(-1, start, duration, position, channel, 0, 40000, 60000, 90000, weight)


def stats(*values):
    return rec(-2, *values)


def points(*pairs):
    flat = [x for p in pairs for x in p]
    return rec(*flat)


bat = (header(0.05, 0.06, 4) + stats(60000, 300, 90000, 40000, 65000, 0.02, 85000, 0, 240, 0.001, 0.003) +
       points((88000, -900), (86000, -1800), (84000, 0), (82000, -850), (80000, -900), (78000, -800)) +
       points((76000, -2200), (74000, 0)))
audible = header(0.3, 0.2, 1) + stats(*range(1, 12)) + b''.join(rec(*[0.1 * (i + j) for j in range(12)]) for i in range(3))
vectors = b''.join(header(0.1 * k, 0.05, k) + struct.pack('<5f', *[0.2 * k + 0.01 * i for i in range(5)]) for k in range(3))
seeds = {
    'bat-one.tmp': bat,
    'bat-two.tmp': bat + header(0.4, 0.05, 4, 1, 0.5) + stats(1, 2, 3) + points((50000, -300)),
    'audible.tmp': audible,
    'stray-then-header.tmp': points((1, 1)) + stats(5) + bat,
    'cut-record.tmp': bat + bat[:30],
    'header-alone.tmp': bat + header(0.9, 0.01),
    'header-as-statistics.tmp': header(0.1, 0.01) + header(0.2, 0.02) + points((30000, 0)),
    'vectors.tmp': vectors,
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'cluster_temp')
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data)
