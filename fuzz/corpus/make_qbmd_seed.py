#!/usr/bin/env python3
"""Writes corpus/qbmd/basic.bin: the sub-chunks of a small recorder chunk
(version, model, location, calibration, a 4-sample voice note, a CB4P block
and an id-17 block)."""
import os
import struct


def sub(i, data):
    return struct.pack('<HI', i, len(data)) + data


wave = b'RIFF' + struct.pack('<I', 36 + 8) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 8000, 16000, 2, 16)
wave += b'data' + struct.pack('<I', 8) + struct.pack('<4h', 1, -2, 3, -4)
cb4p = bytearray(616)
cb4p[0:4] = b'CB4P'
struct.pack_into('<HH', cb4p, 500, 4512 & 0xFFFF, (-12268) & 0xFFFF)
struct.pack_into('<H', cb4p, 548, 1)
struct.pack_into('<H', cb4p, 604, 2)
struct.pack_into('<H', cb4p, 584, 5)
body = (sub(0, struct.pack('<H', 1)) + sub(1, b'CB4') + sub(6, b'WGS84,45.1,N,122.6,W')
        + sub(19, b'1,2') + sub(13, wave) + sub(16, bytes(cb4p)) + sub(17, bytes(884)))
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, 'qbmd', 'basic.bin'), 'wb') as f:
    f.write(body)
