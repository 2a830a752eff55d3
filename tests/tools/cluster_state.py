#!/usr/bin/env python3
"""Independent reader of the cluster-state file for the tests: parses a file with
struct from the documented layout and prints its fields as JSON.

usage: cluster_state.py FILE ultrasonic|audible
"""
import json
import struct
import sys


def main():
    path, mode = sys.argv[1], sys.argv[2]
    data = open(path, 'rb').read()
    pos = 0

    def take(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        if pos + size > len(data):
            raise SystemExit('short file at %d' % pos)
        values = struct.unpack_from(fmt, data, pos)
        pos += size
        return values

    magic, version, revision, flags, zero = take('<4sBBBB')
    names_offset, S, window, C, maxclusters = take('>iiiii')
    limits = list(take('<5f'))
    F, D = (11, 2) if mode == 'ultrasonic' else (6, 12)
    E = 2 * F
    V = E + S * (2 * D + S + 1)
    det = [list(take('<%dd' % F)) for _ in range(3)]
    frame = [list(take('<12d')) for _ in range(2)]
    hmm = {}
    for name, n in (('mean', S * D), ('variance', S * D), ('std', S * D), ('logInitial', S),
                    ('logTransition', S * S), ('logNormaliser', S)):
        hmm[name] = list(take('<%df' % n))
    (K,) = take('>i')
    clusters = []
    for _ in range(K):
        clusters.append({'mean': list(take('<%df' % V)), 'std': list(take('<%df' % V))})
    flag_bytes, pairs = [], []
    if flags & 1:
        for _ in range(K):
            flag_bytes.append(list(take('%dB' % C)))
        for i in range(C):
            for j in range(i + 1, C):
                (tag,) = take('c')
                if tag == b'W':
                    pairs.append({'i': i, 'j': j, 'positive': list(take('%dB' % V)),
                                  'negative': list(take('%dB' % V))})
    names_at = pos
    names = data[pos:].split(b'\0')[:-1] if data[pos:] else []
    fields = {
        'magic': magic.decode('latin-1'), 'version': version, 'revision': revision, 'flags': flags,
        'zero': zero, 'namesOffset': names_offset, 'namesAt': names_at, 'S': S, 'window': window,
        'C': C, 'maxclusters': maxclusters, 'limits': limits, 'V': V, 'K': K,
        'detectionMeans': det[0], 'detectionVariances': det[1], 'detectionStds': det[2],
        'frameMeans': frame[0], 'frameStds': frame[1], 'hmm': hmm, 'clusters': clusters,
        'classFlags': flag_bytes, 'pairs': pairs, 'names': [n.decode('utf-8') for n in names],
        'size': len(data)}
    # One "key value" line per leaf, nested keys joined by dots, for a C++ test to read.
    def emit(key, value):
        if isinstance(value, dict):
            for k, v in value.items():
                emit('%s.%s' % (key, k) if key else k, v)
        elif isinstance(value, list):
            emit(key + '.n', len(value))
            for i, v in enumerate(value):
                emit('%s.%d' % (key, i), v)
        elif isinstance(value, str):
            print(key, json.dumps(value, ensure_ascii=False))
        else:
            print(key, repr(value))
    emit('', fields)

if __name__ == '__main__':
    main()
