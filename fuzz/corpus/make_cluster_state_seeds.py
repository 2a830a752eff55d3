#!/usr/bin/env python3
"""Writes small cluster-state files into corpus/cluster_state/: ultrasonic and
audible, without and with the labelled part (one pair with weights, one without)."""
import os
import struct


def state_file(ultrasonic, S, K, labels=None):
    F, D = (11, 2) if ultrasonic else (6, 12)
    V = 2 * F + S * (2 * D + S + 1)
    C = len(labels) if labels else 1
    flags = (2 if ultrasonic else 0) | (1 if labels else 0)
    body = b''.join(struct.pack('<d', 0.5 + i) for i in range(3 * F))
    body += b''.join(struct.pack('<d', 1.0 + i) for i in range(24))
    body += b''.join(struct.pack('<f', 0.25 * i - 1) for i in range(S * D))
    # State variances and deviations: a model with one not above 0 is refused.
    body += b''.join(struct.pack('<f', 0.5 + 0.25 * i) for i in range(2 * S * D))
    body += b''.join(struct.pack('<f', -1.0 - i) for i in range(S + S * S + S))
    body += struct.pack('>i', K)
    for k in range(K):
        body += b''.join(struct.pack('<f', 0.1 * k + 0.01 * i) for i in range(2 * V))
    if labels:
        body += bytes([1] * (K * C))
        for i in range(C):
            for j in range(i + 1, C):
                if (i + j) % 2:
                    body += b'W' + bytes((64 + d) % 256 for d in range(V)) + bytes((64 - d) % 256 for d in range(V))
                else:
                    body += b'x'
        names = labels
    else:
        names = ['cluster.%d' % k for k in range(K)]
    header_len = 48
    offset = header_len + len(body)
    header = b'Nncs' + bytes([1, 3, flags, 0]) + struct.pack('>iiiii', offset, S, 1, C, 500)
    header += struct.pack('<5f', 15000, 120000, 2, 50, 0.25)
    return header + body + b''.join(n.encode('utf-8') + b'\0' for n in names)


here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'cluster_state')
os.makedirs(here, exist_ok=True)
seeds = {
    'ultrasonic.nvc': state_file(True, 1, 1),
    'audible.nvc': state_file(False, 2, 3),
    'ultrasonic-labelled.nvc': state_file(True, 2, 2, ['A', 'B', 'C']),
    'audible-labelled.nvc': state_file(False, 1, 1, ['a"b\\c \u00e9', 'B']),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data)
