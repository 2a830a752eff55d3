#!/usr/bin/env python3
"""Writes the seed recordings of the reader fuzz targets, byte by byte:
corpus/wav/ (16-bit mono WAV with qbmd and guan chunks, 8-bit stereo WAV with
an odd data chunk, Q4V with two 4-bit blocks, 16-bit AIFF) and corpus/qbc/
(a stereo QBC file with GPS and tags)."""
import math
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def chunk(cid, data, big=False):
    size = struct.pack('>I' if big else '<I', len(data))
    return cid + size + data + (b'\0' if len(data) % 2 else b'')


def riff(chunks, form=b'WAVE'):
    body = form + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body)) + body


def save(folder, name, data):
    with open(os.path.join(here, folder, name), 'wb') as f:
        f.write(data)


samples = [int(8000 * math.sin(2 * math.pi * k / 64)) for k in range(600)]
qbmd = struct.pack('<HIH', 0, 2, 1) + struct.pack('<HIH', 15, 2, 10)
loc = b'WGS84,40.12300,N,105.12345,W'
qbmd += struct.pack('<HI', 6, len(loc)) + loc
guano = b'GUANO|Version:1.0\nTE:10\nNote:seed\n'
save('wav', 'pcm16-mono.wav', riff([
    chunk(b'fmt ', struct.pack('<HHIIHH', 1, 1, 44100, 88200, 2, 16)),
    chunk(b'data', struct.pack('<%dh' % len(samples), *samples)),
    chunk(b'qbmd', qbmd), chunk(b'guan', guano)]))
save('wav', 'pcm8-stereo-odd.wav', riff([
    chunk(b'fmt ', struct.pack('<HHIIHH', 1, 2, 250000, 500000, 2, 8)),
    chunk(b'data', bytes((s >> 8) + 128 for s in samples[:513]))]))


def q4v_block(step, offset, first, codes, bits):
    words = [(step & 0xFFFF) << 16 | (offset & 0xFFFF), (first & 0xFFFF) << 16]
    acc, used = 0, 0
    for c in codes:
        acc = (acc << bits) | (c & ((1 << bits) - 1))
        used += bits
        if used >= 32:
            used -= 32
            words.append((acc >> used) & 0xFFFFFFFF)
    if used:
        words.append((acc << (32 - used)) & 0xFFFFFFFF)
    return struct.pack('<%dI' % len(words), *words)


blocks = q4v_block(40, 0, 0, [(k % 15) - 7 for k in range(255)], 4)
blocks += q4v_block(10, 3, 100, [7 - (k % 15) for k in range(255)], 4)
save('wav', 'q4v-4bit.wav', riff([
    chunk(b'fmt ', struct.pack('<HHIIHHH', 0x5142, 1, 384000, 204000, 136, 16, 0)),
    chunk(b'fact', struct.pack('<I', 512)), chunk(b'data', blocks)]))


def extended(rate):
    m, e = math.frexp(rate)
    mant = int(m * (1 << 64))
    return struct.pack('>HQ', 16382 + e, mant)


ssnd = struct.pack('>II', 0, 0) + struct.pack('>%dh' % 512, *samples[:512])
aiff = b'AIFF' + chunk(b'COMM', struct.pack('>HIH', 1, 512, 16) + extended(48000), True) + chunk(b'SSND', ssnd, True)
save('wav', 'pcm16.aif', b'FORM' + struct.pack('>I', len(aiff)) + aiff)


class Bits:
    def __init__(self):
        self.words, self.cur, self.used = [], 0, 0

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.cur = (self.cur << 1) | ((value >> i) & 1)
            self.used += 1
            if self.used == 16:
                self.words.append(self.cur)
                self.cur, self.used = 0, 0

    def align(self):
        if self.used:
            self.put(0, 16 - self.used)

    def code(self, v, w):
        h = 2 * v if v >= 0 else -2 * v - 1
        self.put(h & ((1 << w) - 1), w)
        e = 1 if h % 2 == 0 else 0
        for _ in range(h >> w):
            self.put(1 - e, 1)
            e = 1 - e
        self.put(e, 1)


b = Bits()
frames, per_block = 6, 2
for f in range(frames):
    if f % per_block == 0:
        index = f // per_block
        b.align()
        for word in (0x8000, 1, index & 0xFFFF, index >> 16):
            b.put(word, 16)
        b.put(4012345 & 0x1FFFFFF, 25)
        b.put(-10512345 & 0x3FFFFFF, 26)
        b.put(f % 16, 4)
    widths = (5, 0 if f == 3 else 5)
    for w in widths:
        b.put(w, 4)
    prev = [0, 0]
    for k in range(128):
        for c in range(2):
            if widths[c]:
                v = samples[(k * 2 + c + f) % 600] >> 4
                b.code(v - prev[c], widths[c])
                prev[c] = v
b.align()
stream = struct.pack('<%dH' % len(b.words), *b.words)
entries = 3
header = b'QBac' + struct.pack('<BBHHHIIHH', 4, 2, 128, per_block, 0x20 | 0x40 | 4, 256000, frames * 128, 1, entries)
table_start = 24 + 4 * entries
# Seek entries point at the block headers (in 16-bit words from the file start).
words = b.words
offsets = []
for index in range(entries):
    for i in range(len(words) - 3):
        if words[i] == 0x8000 and words[i + 1] == 1 and words[i + 2] == index and words[i + 3] == 0:
            offsets.append((table_start + 2 * i) // 2)
            break
save('qbc', 'stereo-gps.qbc', header + struct.pack('<%di' % entries, *offsets) + stream)
