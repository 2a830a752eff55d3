#!/usr/bin/env python3
"""Writes one seed per second-generation package member into corpus/classifier4_members/:
the first byte picks the member (its index in the target's name list), the rest is the
member. The cluster models are the labelled and unlabelled ultrasonic cluster-state
seeds; calls.dat, pass.dat and the matrices use their classes A, B and C."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def text(s):
    return struct.pack('>i', len(s)) + s.encode('ascii')


def calls_dat():
    classes = [('A', ['A.0', 'A.1']), ('B', ['B.0']), ('C', [])]
    K = ['A.0', 'A.1', 'B.0', 'B.1']
    S = 2
    out = b'CaDa' + struct.pack('>iii', len(classes), len(K), S)
    out += b''.join(struct.pack('<f', 0.0625 * i) for i in range(len(classes) * len(K)))
    for code, slots in classes:
        out += text(code)
        for n, slot in enumerate(slots):
            width, rows = 2 + n, 3
            out += text(slot) + struct.pack('<fff', 20000 + 500 * n, 500, 0.0002) + struct.pack('>ii', width, rows)
            out += b''.join(struct.pack('<f', 0.5 + 0.25 * i) for i in range(width * rows))
        if len(slots) < S:
            out += struct.pack('>i', 0)
    return out + b''.join(text(k) for k in K)


def pass_dat():
    classes, clusters = ['A', 'B', 'C'], ['A.0', 'B.0']
    out = b'PaDa' + struct.pack('>ii', len(classes), len(clusters))
    out += b''.join(struct.pack('<f', 0.1 * i) for i in range(len(classes) * len(clusters)))
    return out + b''.join(text(s) for s in classes + clusters)


def matrix_dat(counts):
    return b'MaDa' + struct.pack('>i', 3) + b''.join(struct.pack('>i', c) for c in counts)


def state(name):
    with open(os.path.join(here, 'cluster_state', name), 'rb') as f:
        return f.read()


seeds = {
    'calls.bin': bytes([0]) + calls_dat(),
    'pass.bin': bytes([1]) + pass_dat(),
    'clustercall.bin': bytes([2]) + state('ultrasonic-labelled.nvc'),
    'clusterpass.bin': bytes([3]) + state('ultrasonic.nvc'),
    'matrix.bin': bytes([4]) + matrix_dat([8, 1, 1, 2, 6, 2, 0, 0, 10]),
    'matrix0.bin': bytes([5]) + matrix_dat([1, 0, 0, 0, 1, 0, 0, 0, 1]),
    'matrix1.bin': bytes([6]) + matrix_dat([0, 3, 0, 0, 0, 0, 4, 0, 0]),
    'matrix2.bin': bytes([7]) + matrix_dat([5, 0, 3, 0, 0, 0, 0, 0, 0]),
}
os.makedirs(os.path.join(here, 'classifier4_members'), exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, 'classifier4_members', name), 'wb') as f:
        f.write(data)
